#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/IDownloadReasonSource.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/UserEventCounter.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaMethod>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using Brenvik::ioPath;
using Brenvik::Core::AbstractFileCache;
using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::LogCapture;
using Brenvik::Test::UserEventCounter;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::DownloadReason;
using Category = Brenvik::Util::DownloadReason::Category;
namespace R = Brenvik::Util::ResultCode;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;
using testing::_;
using testing::Contains;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::Field;
using testing::IsEmpty;
using testing::NiceMock;
using testing::Not;
using testing::UnorderedElementsAre;

std::string Text(const QUrl& url)
{
    return url.toString().toStdString();
}
std::string Key(const QUrl& url)
{
    return AbstractFileCache::MakeCacheKey(Text(url));
}

// One observable thing: a call into a downloader, the cache or the customization manager, one of
// the manager's signals or one of its log lines. Fields a kind does not carry stay at their defaults.
struct Event {
    enum class Kind {
        Info,
        Warning,
        Error,                       // text: a log line of the manager
        Create,                      // downloader; ownObserver, managersChecker: what the factory was given
        SetAutoRemoveTemporaryFiles, // downloader; on
        SetIsFileNamesDiffersFunc,   // downloader; on: a function, not an empty one
        Pause,
        Resume,
        Cancel,
        Abort,
        FinishReason,   // downloader
        ReportReturned, // downloader: its report to the observer returned
        Destroyed,      // downloader
        Download,       // downloader; url, agent, file, time
        GetUserAgent,
        CacheGet,         // text: the key
        CachePut,         // text: the key; file, time; locked: the task's cache lock still held
        Progress,         // percentage, url
        StartDownloading, // url, agent, file, time
        DownloadComplete, // code, url, file; busy: IsBusy inside the slot
    };
    explicit Event(Kind k) : kind(k) {}

    Kind kind;
    int downloader = 0; // its number in the order of creation, from 1
    std::string text;
    std::string url;
    std::string agent;
    std::string file;
    long long time = 0;
    int code = 0;
    double percentage = 0;
    bool on = false;
    bool locked = false;
    bool busy = false;
    bool ownObserver = false;
    bool managersChecker = false;

    auto Tied() const
    {
        return std::tie(kind, downloader, text, url, agent, file, time, code, percentage, on, locked, busy, ownObserver,
                        managersChecker);
    }
    bool operator==(const Event& other) const { return Tied() == other.Tied(); }
    bool operator!=(const Event& other) const { return !(*this == other); }
};
using Kind = Event::Kind;
using Events = std::vector<Event>;

const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::Info: return "I";
    case Kind::Warning: return "W";
    case Kind::Error: return "E";
    case Kind::Create: return "create";
    case Kind::SetAutoRemoveTemporaryFiles: return "SetAutoRemoveTemporaryFiles";
    case Kind::SetIsFileNamesDiffersFunc: return "SetIsFileNamesDiffersFunc";
    case Kind::Pause: return "Pause";
    case Kind::Resume: return "Resume";
    case Kind::Cancel: return "Cancel";
    case Kind::Abort: return "Abort";
    case Kind::FinishReason: return "FinishReason";
    case Kind::ReportReturned: return "report returned";
    case Kind::Destroyed: return "destroyed";
    case Kind::Download: return "Download";
    case Kind::GetUserAgent: return "GetUserAgent";
    case Kind::CacheGet: return "cache Get";
    case Kind::CachePut: return "cache Put";
    case Kind::Progress: return "Progress";
    case Kind::StartDownloading: return "StartDownloading";
    case Kind::DownloadComplete: return "DownloadComplete";
    }
    return "?";
}

// What a failed match prints: every field the kind carries, and any other field that is not at
// its default, so that a wrongly filled record shows where it differs.
void PrintTo(const Event& e, std::ostream* os)
{
    *os << "{";
    if (e.downloader != 0)
        *os << "#" << e.downloader << " ";
    *os << KindName(e.kind);
    if (!e.text.empty())
        *os << " \"" << e.text << "\"";
    if (!e.url.empty())
        *os << " url=" << e.url;
    if (!e.agent.empty())
        *os << " agent=" << e.agent;
    if (!e.file.empty() || e.kind == Kind::Download || e.kind == Kind::StartDownloading ||
        e.kind == Kind::DownloadComplete || e.kind == Kind::CachePut)
        *os << " file='" << e.file << "'";
    if (e.time != 0 || e.kind == Kind::Download || e.kind == Kind::StartDownloading || e.kind == Kind::CachePut)
        *os << " time=" << e.time;
    if (e.code != 0 || e.kind == Kind::DownloadComplete)
        *os << " code=" << e.code;
    if (e.percentage != 0 || e.kind == Kind::Progress)
        *os << " percentage=" << e.percentage;
    if (e.kind == Kind::SetAutoRemoveTemporaryFiles || e.kind == Kind::SetIsFileNamesDiffersFunc)
        *os << (e.on ? " on" : " off");
    else if (e.on)
        *os << " on";
    if (e.locked)
        *os << " locked";
    if (e.busy)
        *os << " busy";
    if (e.ownObserver)
        *os << " own-observer";
    if (e.managersChecker)
        *os << " managers-checker";
    *os << "}";
}

// The expected events, spelled as the tests read them.
namespace Ev {
Event Of(Kind kind, int downloader = 0)
{
    Event e{kind};
    e.downloader = downloader;
    return e;
}
Event Info(const std::string& text)
{
    Event e{Kind::Info};
    e.text = text;
    return e;
}
Event Warning(const std::string& text)
{
    Event e{Kind::Warning};
    e.text = text;
    return e;
}
Event Error(const std::string& text)
{
    Event e{Kind::Error};
    e.text = text;
    return e;
}
Event Create(int downloader)
{
    Event e = Of(Kind::Create, downloader);
    e.ownObserver = e.managersChecker = true;
    return e;
}
Event AutoRemove(int downloader, bool on)
{
    Event e = Of(Kind::SetAutoRemoveTemporaryFiles, downloader);
    e.on = on;
    return e;
}
Event NamesDiffer(int downloader, bool set)
{
    Event e = Of(Kind::SetIsFileNamesDiffersFunc, downloader);
    e.on = set;
    return e;
}
Event Pause(int downloader)
{
    return Of(Kind::Pause, downloader);
}
Event Resume(int downloader)
{
    return Of(Kind::Resume, downloader);
}
Event Cancel(int downloader)
{
    return Of(Kind::Cancel, downloader);
}
Event Abort(int downloader)
{
    return Of(Kind::Abort, downloader);
}
Event AskedReason(int downloader)
{
    return Of(Kind::FinishReason, downloader);
}
Event Returned(int downloader)
{
    return Of(Kind::ReportReturned, downloader);
}
Event Destroyed(int downloader)
{
    return Of(Kind::Destroyed, downloader);
}
Event Download(int downloader, const QUrl& url, const std::string& file = "", long long time = 0,
               const std::string& agent = "Agent/1.0")
{
    Event e = Of(Kind::Download, downloader);
    e.url = Text(url);
    e.agent = agent;
    e.file = file;
    e.time = time;
    return e;
}
Event GetUserAgent()
{
    return Of(Kind::GetUserAgent);
}
Event CacheGet(const QUrl& url)
{
    Event e{Kind::CacheGet};
    e.text = Key(url);
    return e;
}
Event CachePut(const QUrl& url, const std::string& file, long long time, bool locked = false)
{
    Event e{Kind::CachePut};
    e.text = Key(url);
    e.file = file;
    e.time = time;
    e.locked = locked;
    return e;
}
Event Progress(double percentage, const std::string& url)
{
    Event e{Kind::Progress};
    e.percentage = percentage;
    e.url = url;
    return e;
}
Event Progress(double percentage, const QUrl& url)
{
    return Progress(percentage, Text(url));
}
Event Start(const QUrl& url, const std::string& file = "", long long time = 0, const std::string& agent = "Agent/1.0")
{
    Event e{Kind::StartDownloading};
    e.url = Text(url);
    e.agent = agent;
    e.file = file;
    e.time = time;
    return e;
}
Event Complete(int code, const QUrl& url, const std::string& file, bool busy = false)
{
    Event e{Kind::DownloadComplete};
    e.code = code;
    e.url = Text(url);
    e.file = file;
    e.busy = busy;
    return e;
}
// The events from creating downloader `id` for `url` to asking it to download.
Events Started(int id, const QUrl& url, const std::string& file = "", long long time = 0)
{
    return {Create(id),       NamesDiffer(id, false), GetUserAgent(),
            Progress(0, url), Start(url, file, time), Download(id, url, file, time)};
}
} // namespace Ev

// Matches events of one kind, whatever they carry.
auto OfKind(Kind kind)
{
    return Field("kind", &Event::kind, kind);
}

// Everything observable, in the order it happened.
class EventLog {
public:
    void Add(const Event& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    Events All() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // The events recorded since `mark` (a size of All() taken earlier).
    Events Since(std::size_t mark) const
    {
        const Events all = All();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }
    std::size_t Mark() const { return All().size(); }
    bool Has(const Event& event) const
    {
        const Events all = All();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    mutable std::mutex m_mutex; // guards m_events; glog may log from any thread
    Events m_events;
    LogCapture m_logs{[this](const LogCapture::Line& line) {
        if (line.file != "DownloadManager.cpp")
            return;
        Add(line.severity == google::GLOG_INFO      ? Ev::Info(line.text)
            : line.severity == google::GLOG_WARNING ? Ev::Warning(line.text)
                                                    : Ev::Error(line.text));
    }}; // last: removed from glog before the events go
};

// A scriptable downloader that records every call under its number. Created by the fixture's
// factory, owned by the manager, used on the test's thread.
class MockDownloader : public IDownloader {
public:
    MockDownloader(int id, EventLog& log, IDownloadObserver* observer) : m_id(id), m_log(log), m_observer(observer)
    {
        ON_CALL(*this, SetAutoRemoveTemporaryFiles(_)).WillByDefault([this](bool on) {
            m_log.Add(Ev::AutoRemove(m_id, on));
        });
        ON_CALL(*this, SetIsFileNamesDiffersFunc(_)).WillByDefault([this](const IsFileNamesDiffersFunc& f) {
            m_log.Add(Ev::NamesDiffer(m_id, static_cast<bool>(f)));
        });
        ON_CALL(*this, Pause()).WillByDefault([this] { Record(Kind::Pause); });
        ON_CALL(*this, Resume()).WillByDefault([this] { Record(Kind::Resume); });
        ON_CALL(*this, Cancel()).WillByDefault([this] { Record(Kind::Cancel); });
        ON_CALL(*this, Abort()).WillByDefault([this] { Record(Kind::Abort); });
        ON_CALL(*this, Download(_, _, _, _))
            .WillByDefault([this](const QUrl& url, const QString& agent, const QString& file, std::time_t time) {
                m_url = url;
                m_log.Add(Ev::Download(m_id, url, file.toStdString(), time, agent.toStdString()));
            });
    }
    ~MockDownloader() override { Record(Kind::Destroyed); }

    MOCK_METHOD(qint64, GetDownloadedSize, (), (override));
    MOCK_METHOD(void, SetAutoRemoveTemporaryFiles, (bool), (override));
    MOCK_METHOD(void, SetIsFileNamesDiffersFunc, (const IsFileNamesDiffersFunc&), (override));
    MOCK_METHOD(void, Pause, (), (override));
    MOCK_METHOD(void, Resume, (), (override));
    MOCK_METHOD(void, Cancel, (), (override));
    MOCK_METHOD(void, Abort, (), (override));
    MOCK_METHOD(void, Download, (const QUrl&, const QString&, const QString&, std::time_t), (override));

    // Reports as a real downloader does, from inside a call of its own: it uses itself again once
    // the observer returns, so a manager that destroyed it meanwhile is caught (by the sanitizer).
    void Report(IDownloadObserver::Event event, const std::any& value)
    {
        m_observer->Update(event, value);
        Record(Kind::ReportReturned);
    }
    // For the URL given to Download, unless another is named.
    void Finish(int code, long long mtime, const QString& filename, const QUrl& url = QUrl())
    {
        const QUrl reported = url.isEmpty() ? m_url : url;
        Report(IDownloadObserver::FinishEvent,
               std::any(std::pair<QUrl, IDownloader::Result>(reported, IDownloader::Result{code, mtime, filename})));
    }

    int Id() const { return m_id; }

protected:
    void Record(Kind kind) const { m_log.Add(Ev::Of(kind, m_id)); }

private:
    int m_id;
    EventLog& m_log;
    IDownloadObserver* m_observer;
    QUrl m_url; // as given to Download
};

// A downloader that can say why it finished: it answers with `reason` and records that it was asked.
class MockReasonDownloader : public MockDownloader, public Brenvik::Util::IDownloadReasonSource {
public:
    using MockDownloader::MockDownloader;
    DownloadReason FinishReason() const override
    {
        Record(Kind::FinishReason);
        return reason;
    }
    DownloadReason reason;
};

class MockCache : public AbstractFileCache {
public:
    MOCK_METHOD(Entry, Get, (const std::string&), (override));
    MOCK_METHOD(bool, Put, (const std::string&, const ioPath&, std::time_t), (override));
};

class MockCustomization : public Brenvik::App::ICustomizationManager {
public:
    MOCK_METHOD((std::pair<std::string, std::string>), GetUserAgent, (), (const, override));
};

const QUrl kUrlA("http://host.test/a.txt");
const QUrl kUrlB("http://host.test/b.txt");
const QUrl kUrlC("http://host.test/c.txt");

class DownloadManagerTest : public testing::Test {
protected:
    DownloadManagerTest()
    {
        ON_CALL(*customization, GetUserAgent()).WillByDefault([this] {
            log.Add(Ev::GetUserAgent());
            return std::pair<std::string, std::string>("unused", "Agent/1.0");
        });
        manager = std::make_unique<DownloadManager>(checker, customization);
        manager->SetCustomCreateDownloader(
            [this](IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& c) {
                const int id = static_cast<int>(downloaders.size()) + 1;
                Event created = Ev::Of(Kind::Create, id);
                // Each downloader reports through an observer of its own, never the manager itself
                // nor one that a living downloader reports through (a gone one's address may recur).
                bool shared = false;
                for (std::size_t i = 0; i < observers.size(); ++i)
                    shared = shared || (observers[i] == observer && !log.Has(Ev::Destroyed(static_cast<int>(i) + 1)));
                created.ownObserver = observer && observer != static_cast<IDownloadObserver*>(manager.get()) && !shared;
                created.managersChecker = c == checker;
                observers.push_back(observer);
                log.Add(created);
                std::unique_ptr<MockDownloader> downloader;
                if (giveReasons)
                    downloader = std::make_unique<NiceMock<MockReasonDownloader>>(id, log, observer);
                else
                    downloader = std::make_unique<NiceMock<MockDownloader>>(id, log, observer);
                downloaders.push_back(downloader.get());
                if (onCreate)
                    onCreate(*downloader);
                return std::unique_ptr<IDownloader>(std::move(downloader));
            });
        QObject::connect(manager.get(), &DownloadManager::Progress,
                         [this](double percentage, const QUrl& url) { log.Add(Ev::Progress(percentage, url)); });
        QObject::connect(manager.get(), &DownloadManager::StartDownloading,
                         [this](const QUrl& url, const QString& agent, const QString& file, std::time_t time) {
                             log.Add(Ev::Start(url, file.toStdString(), time, agent.toStdString()));
                             if (const auto hook = onStart)
                                 hook(url);
                         });
        QObject::connect(manager.get(), &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString& file) {
                             log.Add(Ev::Complete(code, url, file.toStdString(), manager && manager->IsBusy()));
                             // A copy: the hook may replace itself while it runs.
                             if (const auto hook = onComplete)
                                 hook(code, url, file);
                         });
    }

    // The cache answers every Get with `mtime` and `path`, and a fresh lock that only the manager holds.
    void UseCache(std::time_t mtime, const std::string& path = "/cache/a.txt")
    {
        cache = std::make_shared<NiceMock<MockCache>>();
        ON_CALL(*cache, Get(_)).WillByDefault([this, mtime, path](const std::string& key) {
            Event e{Kind::CacheGet};
            e.text = key;
            log.Add(e);
            auto lock = std::make_shared<int>(0);
            lastLock = lock;
            return AbstractFileCache::Entry{ioPath(path), mtime, lock};
        });
        ON_CALL(*cache, Put(_, _, _)).WillByDefault([this](const std::string& key, const ioPath& file, std::time_t t) {
            Event e{Kind::CachePut};
            e.text = key;
            e.file = file.utf8string();
            e.time = t;
            e.locked = !lastLock.expired();
            log.Add(e);
            return putResult;
        });
        manager->SetCache(cache);
    }

    // Runs the event loop until a cancelled witness download has been destroyed by the manager's
    // deferred call, so that every earlier removal has been served too.
    void RunDeferredDisposal()
    {
        const QUrl witness("http://witness.test/w");
        manager->Download(witness);
        const int id = downloaders.back()->Id();
        manager->Cancel(witness);
        ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has(Ev::Destroyed(id)); }))
            << "the deferred disposal never ran";
    }

    // The events of pausing `url`: those of a task's downloader `id`, or none without a task.
    Events PauseEvents(const QUrl& url)
    {
        const std::size_t mark = log.Mark();
        manager->Pause(url);
        return log.Since(mark);
    }
    static Events Paused(int id) { return {Ev::Pause(id), Ev::Info("Download paused")}; }

    EventLog log;
    std::shared_ptr<FakeConnectionChecker> checker = std::make_shared<FakeConnectionChecker>();
    std::shared_ptr<NiceMock<MockCustomization>> customization = std::make_shared<NiceMock<MockCustomization>>();
    std::shared_ptr<NiceMock<MockCache>> cache;
    std::weak_ptr<void> lastLock;
    bool putResult = true;
    std::vector<MockDownloader*> downloaders;  // not owned
    std::vector<IDownloadObserver*> observers; // as given to the factory, in order; not owned
    bool giveReasons = false;                  // the factory makes MockReasonDownloaders
    std::function<void(MockDownloader&)> onCreate;
    std::function<void(int, const QUrl&, const QString&)> onComplete;
    std::function<void(const QUrl&)> onStart;
    std::unique_ptr<DownloadManager> manager;
};

// ---- The object ----------------------------------------------------------------------------------

TEST(DownloadManagerMetaObject, NamesTheClassTheObserverAndTheSignals)
{
    auto customization = std::make_shared<NiceMock<MockCustomization>>();
    DownloadManager manager(std::make_shared<FakeConnectionChecker>(), customization);
    const QMetaObject* meta = manager.metaObject();
    EXPECT_STREQ(meta->className(), "Brenvik::Util::DownloadManager");
    EXPECT_EQ(manager.qt_metacast("Brenvik::Util::DownloadManager"), static_cast<void*>(&manager));
    EXPECT_EQ(manager.qt_metacast("IDownloadObserver"), static_cast<void*>(static_cast<IDownloadObserver*>(&manager)));
    EXPECT_NE(manager.qt_metacast("IDownloadObserver"), static_cast<void*>(&manager))
        << "the observer base must be returned, not the object";
    EXPECT_EQ(manager.qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(&manager)));
    EXPECT_EQ(manager.qt_metacast("Other"), nullptr);
    EXPECT_EQ(manager.qt_metacast(nullptr), nullptr);

    // The three signals come first; what follows is the record signal and the invokable controls.
    ASSERT_GT(meta->methodCount() - meta->methodOffset(), 3);
    EXPECT_EQ(meta->method(meta->methodOffset() + 3).methodSignature(), "RecordChanged(Brenvik::Util::DownloadRecord)");
    struct Expected {
        const char* signature;
        std::vector<QByteArray> names;
        std::vector<QByteArray> types;
    };
    const Expected expected[] = {
        {"DownloadComplete(int,QUrl,QString)", {"finishCode", "url", "filename"}, {"int", "QUrl", "QString"}},
        {"Progress(double,QUrl)", {"percentage", "url"}, {"double", "QUrl"}},
        {"StartDownloading(QUrl,QString,QString,std::time_t)",
         {"url", "userAgent", "cachedFile", "cachedTime"},
         {"QUrl", "QString", "QString", "std::time_t"}},
    };
    for (int i = 0; i < 3; ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        SCOPED_TRACE(expected[i].signature);
        EXPECT_EQ(method.methodType(), QMetaMethod::Signal);
        EXPECT_EQ(method.methodSignature(), QByteArray(expected[i].signature));
        const QList<QByteArray> names = method.parameterNames();
        const QList<QByteArray> types = method.parameterTypes();
        EXPECT_EQ(std::vector<QByteArray>(names.begin(), names.end()), expected[i].names);
        EXPECT_EQ(std::vector<QByteArray>(types.begin(), types.end()), expected[i].types);
    }
}

TEST_F(DownloadManagerTest, ConstructionCallsNothing)
{
    EXPECT_CALL(*customization, GetUserAgent()).Times(0);
    DownloadManager other(checker, customization);
    EXPECT_FALSE(other.IsBusy());
    EXPECT_THAT(log.All(), IsEmpty());
}

TEST_F(DownloadManagerTest, IsBusyOnlyWhileATaskHoldsACacheLock)
{
    EXPECT_FALSE(manager->IsBusy());
    manager->Download(kUrlA);
    manager->Download(kUrlB);
    EXPECT_FALSE(manager->IsBusy()) << "tasks without a cache hold no lock";

    UseCache(0);
    manager->Download(kUrlC);
    EXPECT_FALSE(manager->IsBusy()) << "a URL the cache does not have gives no lock";

    UseCache(1000);
    manager->Download(kUrlC);
    EXPECT_TRUE(manager->IsBusy());
    manager->Cancel(kUrlC);
    EXPECT_FALSE(manager->IsBusy()) << "a cancelled task still counted";
    EXPECT_TRUE(lastLock.expired());

    manager->Download(kUrlA);
    EXPECT_TRUE(manager->IsBusy());
    UseCache(0);
    manager->Download(kUrlA); // replaces the locked task
    EXPECT_FALSE(manager->IsBusy()) << "a replaced task kept its lock";
}

TEST_F(DownloadManagerTest, SettersReachTheTasksDownloadersInUrlOrder)
{
    manager->SetAutoRemoveTemporaryFiles(true);          // no task: no effect, also not on later downloads
    manager->Download(kUrlC);                            // #1
    manager->Download(kUrlA);                            // #2
    manager->Download(kUrlB);                            // #3
    manager->Download(QUrl("http://host.test/pending")); // #4, cancelled: not told
    manager->Cancel(QUrl("http://host.test/pending"));
    EXPECT_THAT(log.All(), Not(Contains(OfKind(Kind::SetAutoRemoveTemporaryFiles))));

    std::size_t mark = log.Mark();
    manager->SetAutoRemoveTemporaryFiles(false);
    EXPECT_THAT(log.Since(mark),
                ElementsAre(Ev::AutoRemove(2, false), Ev::AutoRemove(3, false), Ev::AutoRemove(1, false)));

    mark = log.Mark();
    bool called = false;
    manager->SetIsFileNamesDiffersFunc([&](const ioPath&, const ioPath&) { return called = true; });
    EXPECT_THAT(log.Since(mark),
                ElementsAre(Ev::NamesDiffer(2, true), Ev::NamesDiffer(3, true), Ev::NamesDiffer(1, true)));

    // A later download gets the stored function itself at its creation.
    onCreate = [](MockDownloader& d) {
        EXPECT_CALL(d, SetIsFileNamesDiffersFunc(_)).WillOnce([](const IDownloader::IsFileNamesDiffersFunc& f) {
            ASSERT_TRUE(f);
            f(ioPath("/a"), ioPath("/b"));
        });
    };
    manager->Download(QUrl("http://host.test/later"));
    EXPECT_TRUE(called) << "the new downloader did not receive the function that was set";
}

// ---- Starting a download ---------------------------------------------------------------------------

TEST_F(DownloadManagerTest, StartOrderForEachCacheStateAndVerbosity)
{
    const QUrl url("http://user:secret@host.test/dir/a.txt");
    const Event logged = Ev::Info("Download started: URL= http://user@host.test/dir/a.txt");
    enum class Cache { None, Missing, Held };
    struct Case {
        const char* name;
        int verbosity;
        Cache cache;
        std::string cachedFile;
        long long cachedTime;
        bool busy;
    };
    const Case cases[] = {
        {"no cache, quiet", 0, Cache::None, "", 0, false},
        {"no cache, verbose", 30, Cache::None, "", 0, false},
        {"missing entry, just below the level", 29, Cache::Missing, "", 0, false},
        {"entry with a lock, verbose", 31, Cache::Held, "/cache/d\xc3\xa9j\xc3\xa0/a.txt", 1700000000, true},
    };
    const int savedVerbosity = FLAGS_v;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->SetCache(nullptr);
        if (c.cache != Cache::None)
            UseCache(c.cache == Cache::Held ? 1700000000 : 0, "/cache/d\xc3\xa9j\xc3\xa0/a.txt");
        FLAGS_v = c.verbosity;
        const std::size_t mark = log.Mark();
        manager->Download(url);
        FLAGS_v = savedVerbosity;

        Events expected;
        if (c.verbosity >= 30)
            expected.push_back(logged);
        const int id = static_cast<int>(downloaders.size());
        if (id > 1)
            expected.push_back(Ev::Destroyed(id - 1));
        if (c.cache != Cache::None)
            expected.push_back(Ev::CacheGet(url));
        for (const Event& e : Ev::Started(id, url, c.cachedFile, c.cachedTime))
            expected.push_back(e);
        EXPECT_THAT(log.Since(mark), ElementsAreArray(expected));
        EXPECT_EQ(manager->IsBusy(), c.busy);
    }
}

TEST_F(DownloadManagerTest, SecondDownloadReplacesTheFirstSilently)
{
    manager->Download(kUrlA);
    const std::size_t mark = log.Mark();
    manager->Download(kUrlA);
    const Events events = log.Since(mark);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], Ev::Destroyed(1)) << "the first downloader must go before the second is created";
    EXPECT_EQ(events[1], Ev::Create(2));
    EXPECT_THAT(events, Not(Contains(OfKind(Kind::DownloadComplete))));

    // The new task is the one that is controlled.
    EXPECT_THAT(PauseEvents(kUrlA), ElementsAreArray(Paused(2)));
}

// Qt 5 queues an argument only under a registered type name, and StartDownloading names its time
// "std::time_t"; a receiver on another thread must hear it without the host registering anything.
TEST_F(DownloadManagerTest, ReceiverOnAnotherThreadHearsTheStart)
{
    UseCache(1700000000, "/cache/a.txt");
    QThread thread;
    thread.start();
    auto receiver = std::make_unique<QObject>();
    receiver->moveToThread(&thread);
    std::mutex mutex; // guards `heard`, written on `thread`
    std::optional<Event> heard;
    bool heardThere = false; // on `thread`
    QObject::connect(manager.get(), &DownloadManager::StartDownloading, receiver.get(),
                     [&](const QUrl& url, const QString& agent, const QString& file, std::time_t time) {
                         std::lock_guard<std::mutex> lock(mutex);
                         heard = Ev::Start(url, file.toStdString(), time, agent.toStdString());
                         heardThere = QThread::currentThread() == &thread;
                     });
    manager->Download(kUrlA);
    const bool arrived = Brenvik::Test::WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return heard.has_value();
    });
    thread.quit();
    ASSERT_TRUE(thread.wait(Brenvik::Test::kWaitMs));
    receiver.reset();
    ASSERT_TRUE(arrived) << "the receiver on the other thread never heard StartDownloading";
    EXPECT_EQ(*heard, Ev::Start(kUrlA, "/cache/a.txt", 1700000000));
    EXPECT_TRUE(heardThere) << "heard on the manager's thread";

    // The reason type can cross threads in a host's own queued signals.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    EXPECT_TRUE(QMetaType::fromName("Brenvik::Util::DownloadReason").isValid());
#else
    EXPECT_NE(QMetaType::type("Brenvik::Util::DownloadReason"), QMetaType::UnknownType);
#endif
}

// ---- Reports -----------------------------------------------------------------------------------------

// One finish of one running task, for every result code and cache state.
TEST_F(DownloadManagerTest, FinishTable)
{
    enum Cache { NoCache, Cached };
    enum class Put { None, Refused, Stored }; // whether the finish is put into the cache, and how it goes
    struct Case {
        const char* name;
        Cache cache;
        int code;
        long long mtime;
        bool logged; // the "Download finished" line
        Put put;
        int finishCode; // of DownloadComplete
        bool busy;      // IsBusy inside the DownloadComplete slot
        bool removed;
    };
    const Case cases[] = {
        {"0, no cache", NoCache, 0, 77, true, Put::None, 0, false, false},
        {"0, cache, mtime 0", Cached, 0, 0, true, Put::None, 0, true, false},
        {"0, cache, Put true", Cached, 0, 77, true, Put::Stored, 0, false, true},
        {"0, cache, Put false", Cached, 0, 77, true, Put::Refused, 0, false, false},
        {"1, cache", Cached, 1, 0, false, Put::None, 0, false, true},
        {"1, no cache", NoCache, 1, 0, false, Put::None, 0, false, false},
        {"2, cache", Cached, 2, 0, true, Put::None, 1, true, false},
        {"3, cache", Cached, 3, 0, true, Put::None, 2, false, true},
        {"3, no cache", NoCache, 3, 0, true, Put::None, 2, false, false},
        {"4, cache", Cached, 4, 0, true, Put::None, 3, true, false},
        {"9, cache", Cached, 9, 5, true, Put::None, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url(QString("http://host.test/%1/a.txt").arg(&c - cases));
        manager->SetCache(nullptr);
        if (c.cache == Cached)
            UseCache(1000);
        putResult = c.put == Put::Stored;
        manager->Download(url);
        MockDownloader* downloader = downloaders.back();
        const int id = downloader->Id(); // the downloader may be gone below

        const std::size_t mark = log.Mark();
        downloader->Finish(c.code, c.mtime, "/tmp/x/a.txt");
        // From the finish report to its return.
        Events expected;
        if (c.logged)
            expected.push_back(Ev::Info("Download finished: file /tmp/x/a.txt, code =" + std::to_string(c.code) +
                                        ", mtime =" + std::to_string(c.mtime)));
        if (c.put != Put::None)
            expected.push_back(Ev::CachePut(url, "/tmp/x/a.txt", c.mtime));
        if (c.put == Put::Stored)
            expected.push_back(Ev::CacheGet(url));
        expected.push_back(
            Ev::Complete(c.finishCode, url, c.put == Put::Stored ? "/cache/a.txt" : "/tmp/x/a.txt", c.busy));
        expected.push_back(Ev::Returned(id));
        EXPECT_THAT(log.Since(mark), ElementsAreArray(expected));

        RunDeferredDisposal();
        EXPECT_EQ(log.Has(Ev::Destroyed(id)), c.removed);
        // A kept task is still controlled; a removed one is gone.
        EXPECT_THAT(PauseEvents(url), ElementsAreArray(c.removed ? Events{} : Paused(id)));
        manager->Cancel(url); // so that its lock does not make the next rows busy
    }
}

TEST_F(DownloadManagerTest, BadReportsAreLoggedAndIgnored)
{
    manager->Download(kUrlA);
    manager->Download(kUrlB);
    manager->Cancel(kUrlB);
    MockDownloader* running = downloaders[0];
    MockDownloader* cancelled = downloaders[1];
    using Progress = std::pair<QUrl, double>;
    using Finish = std::pair<QUrl, IDownloader::Result>;
    const std::string progressName = typeid(Progress).name();
    const std::string finishName = typeid(Finish).name();
    struct Case {
        const char* name;
        MockDownloader* from;
        int event;
        std::any payload;
        Events expected;
    };
    const Case cases[] = {
        {"progress as int",
         running,
         0,
         std::any(42),
         {Ev::Error("Invalid argument type = " + std::string(typeid(int).name()) + ". Expected " + progressName)}},
        {"finish empty",
         running,
         1,
         std::any(),
         {Ev::Error("Invalid argument type = " + std::string(typeid(void).name()) + ". Expected " + finishName)}},
        {"finish as progress",
         running,
         1,
         std::any(Progress(kUrlA, 1.0)),
         {Ev::Error("Invalid argument type = " + progressName + ". Expected " + finishName)}},
        {"unknown event", running, 7, std::any(Progress(kUrlA, 1.0)), {Ev::Warning("Unknown event type7")}},
        {"progress without a task",
         running,
         0,
         std::any(Progress(QUrl("http://nowhere.test/"), 42.5)),
         {Ev::Progress(42.5, "http://nowhere.test/")}},
        {"progress after cancel", cancelled, 0, std::any(Progress(kUrlB, 0.5)), {}},
        {"finish after cancel", cancelled, 1, std::any(Finish(kUrlB, IDownloader::Result{0, 5, "/f"})), {}},
        {"finish of an unknown URL", running, 1, std::any(Finish(kUrlC, IDownloader::Result{3, 0, "/f"})), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = log.Mark();
        c.from->Report(static_cast<IDownloadObserver::Event>(c.event), c.payload);
        Events expected = c.expected;
        expected.push_back(Ev::Returned(c.from->Id()));
        EXPECT_THAT(log.Since(mark), ElementsAreArray(expected));
    }
    // None of them touched the running task.
    EXPECT_THAT(PauseEvents(kUrlA), ElementsAreArray(Paused(1)));
}

// ---- Why a download ended -------------------------------------------------------------------------

DownloadReason Reason(Category category, int httpStatus, const char* message, const char* path = "")
{
    DownloadReason reason;
    reason.category = category;
    reason.httpStatus = httpStatus;
    reason.message = message;
    reason.path = path;
    return reason;
}

std::string Describe(const DownloadReason& r)
{
    return std::string(DownloadReason::CategoryName(r.category)) + " " + std::to_string(r.httpStatus) + " '" +
           r.message.toStdString() + "' '" + r.path.toStdString() + "' '" + r.systemError.toStdString() + "'";
}

// What a slot connected to DownloadComplete reads for the download it is told about.
TEST_F(DownloadManagerTest, FinishReasonAsTheCompletionSlotSeesIt)
{
    const char* const kNoReason = "the downloader gave no reason";
    const char* const kNotStored = "the file was downloaded, but the cache did not store it";
    struct Case {
        const char* name;
        bool source;          // the downloader implements IDownloadReasonSource...
        DownloadReason given; // ...and answers this
        int code;
        bool cache;
        bool put;
        DownloadReason expected;
    };
    const DownloadReason notFound = Reason(Category::HttpStatus, 404, "404 Not Found");
    const DownloadReason written = Reason(Category::None, 200, "downloaded");
    const Case cases[] = {
        {"source, network failure", true, notFound, R::NetworkFailure, false, true, notFound},
        {"source, stored", true, written, R::Written, true, true, written},
        {"source, Put refused", true, written, R::Written, true, false,
         Reason(Category::FileError, 200, kNotStored, "/tmp/x/a.txt")},
        {"no source, written",
         false,
         {},
         R::Written,
         false,
         true,
         Reason(Category::None, 0, "the file was downloaded")},
        {"no source, stored", false, {}, R::Written, true, true, Reason(Category::None, 0, "the file was downloaded")},
        {"no source, Put refused",
         false,
         {},
         R::Written,
         true,
         false,
         Reason(Category::FileError, 0, kNotStored, "/tmp/x/a.txt")},
        {"no source, not modified",
         false,
         {},
         R::NotModified,
         true,
         true,
         Reason(Category::NotModified, 0, "the server answered 304 Not Modified; the cached copy is current")},
        {"no source, unknown code", false, {}, 9, false, true, Reason(Category::None, 0, "the file was downloaded")},
        {"no source, cancelled",
         false,
         {},
         R::Cancelled,
         false,
         true,
         Reason(Category::Cancelled, 0, "the download was cancelled")},
        {"no source, network failure",
         false,
         {},
         R::NetworkFailure,
         true,
         true,
         Reason(Category::Unknown, 0, kNoReason)},
        {"no source, local failure", false, {}, R::LocalFailure, false, true, Reason(Category::Unknown, 0, kNoReason)},
    };
    std::optional<DownloadReason> seen;
    onComplete = [&](int, const QUrl& url, const QString&) { seen = manager->FinishReason(url); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url(QString("http://host.test/%1/a.txt").arg(&c - cases));
        manager->SetCache(nullptr);
        if (c.cache)
            UseCache(1000);
        putResult = c.put;
        giveReasons = c.source;
        manager->Download(url);
        MockDownloader* downloader = downloaders.back();
        if (c.source)
            dynamic_cast<MockReasonDownloader&>(*downloader).reason = c.given;
        seen.reset();
        const std::size_t mark = log.Mark();
        downloader->Finish(c.code, 77, "/tmp/x/a.txt");

        ASSERT_TRUE(seen.has_value()) << "DownloadComplete was not emitted";
        EXPECT_EQ(Describe(*seen), Describe(c.expected));
        const Events events = log.Since(mark);
        const Event askedEvent = Ev::AskedReason(downloader->Id());
        const auto asked = std::find(events.begin(), events.end(), askedEvent);
        EXPECT_EQ(asked != events.end(), c.source) << "the reason source must be asked exactly when there is one";
        if (c.source) {
            const auto complete = std::find_if(events.begin(), events.end(),
                                               [](const Event& e) { return e.kind == Kind::DownloadComplete; });
            EXPECT_LT(asked, complete) << "asked after the host was told";
            EXPECT_THAT(events, Contains(askedEvent).Times(1));
        }
        manager->Cancel(url);
    }
}

// A cache that takes the file and then has no entry for it leaves nothing to offer: never "file available".
TEST_F(DownloadManagerTest, StoredFileWithoutAnEntryIsAFileFailure)
{
    UseCache(0, "");
    manager->Download(kUrlA);
    std::optional<int> finishCode;
    QString finishFile = "unset";
    DownloadReason reason;
    onComplete = [&](int code, const QUrl& url, const QString& file) {
        finishCode = code;
        finishFile = file;
        reason = manager->FinishReason(url);
    };
    downloaders.back()->Finish(R::Written, 77, "/tmp/x/a.txt");
    ASSERT_TRUE(finishCode.has_value()) << "DownloadComplete was not emitted";
    EXPECT_EQ(*finishCode, Brenvik::Util::FinishCode::FileFailure);
    EXPECT_TRUE(finishFile.isEmpty());
    EXPECT_EQ(reason.category, Category::FileError);
    EXPECT_FALSE(reason.message.isEmpty());
}

// Hosts with queued slots read the record later; it lasts until the URL starts again.
TEST_F(DownloadManagerTest, FinishReasonLastsUntilTheUrlStartsAgain)
{
    EXPECT_EQ(Describe(manager->FinishReason(kUrlA)), Describe(DownloadReason())) << "nothing has finished yet";

    giveReasons = true;
    manager->Download(kUrlA);
    auto& first = dynamic_cast<MockReasonDownloader&>(*downloaders.back());
    first.reason = Reason(Category::HttpStatus, 500, "500 Internal Server Error");
    std::optional<DownloadReason> queued;
    QObject receiver;
    QObject::connect(
        manager.get(), &DownloadManager::DownloadComplete, &receiver,
        [&](int, const QUrl& url, const QString&) { queued = manager->FinishReason(url); }, Qt::QueuedConnection);
    first.Finish(R::NetworkFailure, 0, "/tmp/a.txt"); // no cache: the task stays
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return queued.has_value(); })) << "the queued slot never ran";
    EXPECT_EQ(Describe(*queued), Describe(first.reason));

    // Another URL's download, its start and its finish leave the record alone.
    manager->Download(kUrlB);
    dynamic_cast<MockReasonDownloader&>(*downloaders.back()).reason = Reason(Category::None, 200, "ok");
    downloaders.back()->Finish(R::Written, 5, "/tmp/b.txt");
    EXPECT_EQ(Describe(manager->FinishReason(kUrlA)), Describe(first.reason));
    EXPECT_EQ(Describe(manager->FinishReason(kUrlB)), Describe(Reason(Category::None, 200, "ok")));
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return queued.has_value() && queued->category == Category::None; }));

    // A restart clears it at once, before the new download has finished.
    manager->Download(kUrlA);
    EXPECT_EQ(Describe(manager->FinishReason(kUrlA)), Describe(DownloadReason()));
    EXPECT_EQ(Describe(manager->FinishReason(kUrlB)), Describe(Reason(Category::None, 200, "ok")));
}

// The library's own downloader says why through the manager, also where the manager overrides it.
TEST_F(DownloadManagerTest, DefaultDownloadersReasonReachesTheCompletionSlot)
{
    QTemporaryDir tmp; // the downloads' files go here and with it
    ASSERT_TRUE(tmp.isValid());
    const QByteArray savedTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    Brenvik::Test::TestHttpServer server;
    server.On("/file.txt",
              Brenvik::Test::HttpResponse::Ok("body", {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));

    struct Case {
        const char* name;
        const char* path;
        bool cacheRefuses; // a cache is set and refuses the new file
        int finishCode;
        Category category;
        int httpStatus;
    };
    const Case cases[] = {
        {"not found", "/missing.txt", false, 2, Category::HttpStatus, 404},
        {"written", "/file.txt", false, 0, Category::None, 200},
        {"cache refuses the file", "/file.txt", true, 0, Category::FileError, 200},
    };
    manager->SetCustomCreateDownloader({});
    std::optional<std::pair<int, DownloadReason>> seen;
    QString file;
    onComplete = [&](int code, const QUrl& url, const QString& filename) {
        seen.emplace(code, manager->FinishReason(url));
        file = filename;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->SetCache(nullptr);
        if (c.cacheRefuses) {
            UseCache(0);
            putResult = false;
        }
        seen.reset();
        manager->Download(server.Url(c.path));
        ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return seen.has_value(); })) << "no DownloadComplete";
        EXPECT_EQ(seen->first, c.finishCode);
        EXPECT_EQ(DownloadReason::CategoryName(seen->second.category), DownloadReason::CategoryName(c.category))
            << seen->second.message.toStdString();
        EXPECT_EQ(seen->second.httpStatus, c.httpStatus);
        if (c.category != Category::None) {
            EXPECT_FALSE(seen->second.message.isEmpty()) << "a failure without a line for people";
        }
        if (c.category == Category::FileError) {
            EXPECT_EQ(seen->second.path, file) << "the file the cache refused";
        }
        manager->Cancel(server.Url(c.path));
    }
    manager.reset(); // its downloaders go before their directory
    qputenv("TMPDIR", savedTmp);
}

// ---- Control and disposal ------------------------------------------------------------------------------

TEST_F(DownloadManagerTest, ControlOfUnknownUrlsIsSilentAndPauseResumeAreForwarded)
{
    manager->Download(kUrlA);
    std::size_t mark = log.Mark();
    manager->Cancel(kUrlB);
    manager->Pause(kUrlB);
    manager->Resume(kUrlB);
    EXPECT_THAT(log.Since(mark), IsEmpty());

    mark = log.Mark();
    manager->Pause(kUrlA);
    manager->Pause(kUrlA);
    manager->Resume(kUrlA);
    EXPECT_THAT(log.Since(mark), ElementsAre(Ev::Pause(1), Ev::Info("Download paused"), Ev::Pause(1),
                                             Ev::Info("Download paused"), Ev::Resume(1), Ev::Info("Download resumed")));
}

TEST_F(DownloadManagerTest, CancelReportedFromInsideCancelCompletesBeforeTheCancelLine)
{
    UseCache(1000);
    manager->Download(kUrlA);
    MockDownloader* downloader = downloaders.back();
    EXPECT_CALL(*downloader, Cancel()).WillOnce([downloader] { downloader->Finish(2, 0, "/tmp/part/a.txt"); });

    const std::size_t mark = log.Mark();
    manager->Cancel(kUrlA);
    EXPECT_THAT(log.Since(mark), ElementsAre(Ev::Info("Download finished: file /tmp/part/a.txt, code =2, mtime =0"),
                                             Ev::Complete(1, kUrlA, "/tmp/part/a.txt", true), Ev::Returned(1),
                                             Ev::Info("Download canceled")));
    EXPECT_FALSE(manager->IsBusy());
    EXPECT_FALSE(log.Has(Ev::Destroyed(1))) << "destroyed inside Cancel";

    // A later report of the cancelled downloader finds no task.
    const std::size_t late = log.Mark();
    downloader->Finish(2, 0, "/tmp/part/a.txt");
    EXPECT_THAT(log.Since(late), ElementsAre(Ev::Returned(1)));

    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has(Ev::Destroyed(1)); }));
}

TEST_F(DownloadManagerTest, CancelledDownloadersGoTogetherInOneDeferredRun)
{
    manager->Download(kUrlA);
    manager->Download(kUrlB);
    UserEventCounter posted;
    manager->Cancel(kUrlB);
    manager->Cancel(kUrlA);
    EXPECT_FALSE(log.Has(Ev::Destroyed(1)) || log.Has(Ev::Destroyed(2)));
    const std::size_t mark = log.Mark();
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has(Ev::Destroyed(1)); }));
    EXPECT_THAT(log.Since(mark), ElementsAre(Ev::Destroyed(2), Ev::Destroyed(1))) << "in the order of cancellation";
    EXPECT_EQ(posted.count, 1) << "both removals must share one deferred call";
}

TEST_F(DownloadManagerTest, DestructorAbortsAllBeforeDestroyingAnyAndEmitsNothing)
{
    manager->Download(kUrlB); // #1
    manager->Download(kUrlA); // #2
    manager->Download(kUrlC); // #3, pending when the manager goes
    manager->Cancel(kUrlC);
    // A downloader that reports despite Abort must not make the dying manager signal.
    EXPECT_CALL(*downloaders[0], Abort()).WillOnce([d = downloaders[0]] { d->Finish(3, 0, "/f"); });

    const std::size_t mark = log.Mark();
    manager.reset();
    const Events events = log.Since(mark);
    ASSERT_EQ(events.size(), 5u) << testing::PrintToString(events);
    EXPECT_EQ(events[0], Ev::Abort(2)) << "aborts in URL order";
    EXPECT_EQ(events[1], Ev::Returned(1));
    EXPECT_EQ(events[2], Ev::Destroyed(3)) << "the pending downloader goes although the deferred call never ran";
    EXPECT_THAT(Events(events.begin() + 3, events.end()), UnorderedElementsAre(Ev::Destroyed(1), Ev::Destroyed(2)));
}

// ---- Re-entrant hosts and failing callbacks ------------------------------------------------------------

TEST_F(DownloadManagerTest, DownloadFromACompletionSlotKeepsTheReportingDownloaderAlive)
{
    manager->Download(kUrlA); // no cache: the task stays after its finish
    onComplete = [this](int, const QUrl& url, const QString&) {
        onComplete = nullptr;
        manager->Download(url);
    };
    downloaders[0]->Finish(0, 5, "/tmp/a.txt");
    const Events events = log.All();
    const auto returned = std::find(events.begin(), events.end(), Ev::Returned(1));
    const auto restarted = std::find(events.begin(), events.end(), Ev::Download(2, kUrlA));
    ASSERT_NE(returned, events.end());
    ASSERT_NE(restarted, events.end());
    EXPECT_LT(restarted, returned);
    EXPECT_FALSE(log.Has(Ev::Destroyed(1))) << "the reporting downloader was destroyed inside its report";

    RunDeferredDisposal();
    EXPECT_TRUE(log.Has(Ev::Destroyed(1)));
    EXPECT_FALSE(log.Has(Ev::Destroyed(2)));
    EXPECT_THAT(PauseEvents(kUrlA), ElementsAreArray(Paused(2)));
}

TEST_F(DownloadManagerTest, CancelFromACompletionSlotIsSafe)
{
    manager->Download(kUrlA);
    onComplete = [this](int, const QUrl& url, const QString&) { manager->Cancel(url); };
    const std::size_t mark = log.Mark();
    downloaders[0]->Finish(4, 0, "/tmp/a.txt"); // code 4 keeps the task
    // Letting a finished download go is no cancellation: no "Download canceled".
    EXPECT_THAT(log.Since(mark), ElementsAre(Ev::Info("Download finished: file /tmp/a.txt, code =4, mtime =0"),
                                             Ev::Complete(3, kUrlA, "/tmp/a.txt"), Ev::Cancel(1), Ev::Returned(1)));
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has(Ev::Destroyed(1)); }));
}

// The host acts on the URL from the completion slot that the downloader's own cancellation
// triggered; the outer Cancel must neither remove a task started inside it nor remove one twice.
TEST_F(DownloadManagerTest, HostActingOnTheUrlDuringItsCancellation)
{
    for (const bool restart : {true, false}) { // else cancel again
        SCOPED_TRACE(restart ? "restart" : "cancel again");
        manager->Download(kUrlA);
        MockDownloader* first = downloaders.back();
        const int firstId = first->Id();
        const int secondId = firstId + 1; // started inside, when the slot restarts
        EXPECT_CALL(*first, Cancel())
            .WillOnce([first] { first->Finish(2, 0, "/p"); })
            .WillRepeatedly(testing::DoDefault());
        onComplete = [this, restart](int, const QUrl& url, const QString&) {
            onComplete = nullptr;
            if (restart)
                manager->Download(url);
            else
                manager->Cancel(url);
        };
        Events expected{Ev::Info("Download finished: file /p, code =2, mtime =0"), Ev::Complete(1, kUrlA, "/p")};
        if (restart) {
            for (const Event& e : Ev::Started(secondId, kUrlA))
                expected.push_back(e);
            expected.push_back(Ev::Returned(firstId));
        } else {
            // The inner Cancel only lets the already cancelled download go.
            expected.push_back(Ev::Cancel(firstId));
            expected.push_back(Ev::Returned(firstId));
        }
        expected.push_back(Ev::Info("Download canceled"));
        const std::size_t mark = log.Mark();
        manager->Cancel(kUrlA);
        EXPECT_THAT(log.Since(mark), ElementsAreArray(expected));
        const std::size_t disposal = log.Mark();
        RunDeferredDisposal();
        EXPECT_THAT(log.Since(disposal), Contains(Ev::Destroyed(firstId)).Times(1));

        EXPECT_THAT(PauseEvents(kUrlA), ElementsAreArray(restart ? Paused(secondId) : Events{}));
        manager->Cancel(kUrlA);
    }
}

// Slots of the start signals run before the downloader is asked to download; if they cancel or
// restart the URL, that request must not reach a downloader that is no longer the task's.
TEST_F(DownloadManagerTest, HostActingOnTheUrlWhileItsStartIsAnnounced)
{
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "cancel");
        const QUrl url(restart ? "http://host.test/restart" : "http://host.test/cancel");
        onStart = [this, restart](const QUrl& started) {
            onStart = nullptr;
            if (restart)
                manager->Download(started);
            else
                manager->Cancel(started);
        };
        const int first = static_cast<int>(downloaders.size()) + 1;
        const std::size_t mark = log.Mark();
        manager->Download(url);
        const int current = downloaders.back()->Id();
        const Events events = log.Since(mark);
        EXPECT_THAT(events, Contains(OfKind(Kind::Download)).Times(restart ? 1 : 0));
        if (restart) {
            EXPECT_TRUE(log.Has(Ev::Download(current, url)));
        }
        // A cancellation is reported once, by the manager, as the downloader never ran; a restart
        // reports nothing of the first start.
        if (restart) {
            EXPECT_THAT(events, Not(Contains(OfKind(Kind::DownloadComplete))));
        } else {
            EXPECT_THAT(events, Contains(Ev::Complete(1, url, "")).Times(1));
            EXPECT_THAT(events, Contains(OfKind(Kind::DownloadComplete)).Times(1));
        }

        const std::size_t disposal = log.Mark();
        RunDeferredDisposal();
        EXPECT_TRUE(log.Has(Ev::Destroyed(first))) << testing::PrintToString(log.Since(disposal));
        EXPECT_THAT(PauseEvents(url), ElementsAreArray(restart ? Paused(current) : Events{}));
    }
}

// A downloader that left its task, for a restart from the completion slot, may still report from
// the pending list; that report must not reach the URL's new task, which goes on as if it never came.
TEST_F(DownloadManagerTest, LateReportOfARetiredDownloaderReachesNoTask)
{
    struct Case {
        const char* name;
        bool cache;
        int firstCode; // NetworkFailure: the connection check gave up while the reply went on
        int lateCode;
    };
    const Case cases[] = {
        {"local failure, late success", true, R::LocalFailure, R::Written},
        {"connection check, late success", true, R::NetworkFailure, R::Written},
        {"connection check, late failure", true, R::NetworkFailure, R::NetworkFailure},
        {"connection check without a cache, late success", false, R::NetworkFailure, R::Written},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUrl url(QString("http://host.test/late/%1/a.txt").arg(&c - cases));
        manager->SetCache(nullptr);
        if (c.cache)
            UseCache(1000);
        manager->Download(url);
        MockDownloader* old = downloaders.back();
        onComplete = [this](int, const QUrl& restarted, const QString&) {
            onComplete = nullptr;
            manager->Download(restarted);
        };
        old->Finish(c.firstCode, 0, "/tmp/old/a.txt");
        ASSERT_NE(downloaders.back(), old) << "the slot did not restart the URL";
        MockDownloader* current = downloaders.back();
        const int oldId = old->Id();
        const int currentId = current->Id();

        const std::size_t late = log.Mark();
        old->Finish(c.lateCode, 55, "/tmp/old/a.txt");
        EXPECT_THAT(log.Since(late), ElementsAre(Ev::Returned(oldId)));
        EXPECT_EQ(Describe(manager->FinishReason(url)), Describe(DownloadReason()));
        EXPECT_EQ(manager->IsBusy(), c.cache) << "the new task lost its cache lock";

        // The new downloader reports as usual.
        const std::size_t mark = log.Mark();
        current->Finish(R::Written, 77, "/tmp/new/a.txt");
        Events expected{Ev::Info("Download finished: file /tmp/new/a.txt, code =0, mtime =77")};
        if (c.cache) {
            expected.push_back(Ev::CachePut(url, "/tmp/new/a.txt", 77));
            expected.push_back(Ev::CacheGet(url));
            expected.push_back(Ev::Complete(0, url, "/cache/a.txt"));
        } else {
            expected.push_back(Ev::Complete(0, url, "/tmp/new/a.txt"));
        }
        expected.push_back(Ev::Returned(currentId));
        EXPECT_THAT(log.Since(mark), ElementsAreArray(expected));

        const std::size_t disposal = log.Mark();
        RunDeferredDisposal();
        const Events disposed = log.Since(disposal);
        EXPECT_THAT(disposed, Contains(Ev::Destroyed(oldId)).Times(1));
        EXPECT_THAT(disposed, Contains(Ev::Destroyed(currentId)).Times(c.cache ? 1 : 0));
        manager->Cancel(url);
    }
}

struct Thrown : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whatever callback throws inside Download, the exception reaches the host and the manager stays
// usable: no task is left without a downloader and no lock is kept.
// Long for a reason: every thrower goes through the same setup and the same checks afterwards, which
// a split would copy.
TEST_F(DownloadManagerTest, ThrowingCallbacksLeaveTheTableConsistent)
{
    enum class Thrower { CacheGet, Factory, EmptyFactoryResult, UserAgent };
    struct Case {
        const char* name;
        Thrower thrower;
        bool previousTask; // the URL already had a running task
    };
    const Case cases[] = {
        {"cache Get", Thrower::CacheGet, false},
        {"factory", Thrower::Factory, true},
        {"empty factory result", Thrower::EmptyFactoryResult, false},
        {"user agent", Thrower::UserAgent, true},
        {"user agent, new URL", Thrower::UserAgent, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto local = std::make_shared<NiceMock<MockCustomization>>();
        ON_CALL(*local, GetUserAgent()).WillByDefault([] { return std::pair<std::string, std::string>("", "A"); });
        auto cacheMock = std::make_shared<NiceMock<MockCache>>();
        ON_CALL(*cacheMock, Get(_)).WillByDefault([](const std::string&) {
            return AbstractFileCache::Entry{ioPath("/c/a.txt"), 10, std::make_shared<int>(1)};
        });
        EventLog events;
        std::vector<int> created; // numbers; the downloaders themselves may be gone
        auto factory = [&](IDownloadObserver* observer,
                           const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>&) {
            auto d = std::make_unique<NiceMock<MockDownloader>>(static_cast<int>(created.size()) + 1, events, observer);
            created.push_back(d->Id());
            return std::unique_ptr<IDownloader>(std::move(d));
        };
        auto m = std::make_unique<DownloadManager>(checker, local);
        m->SetCustomCreateDownloader(factory);
        m->SetCache(cacheMock);
        if (c.previousTask)
            m->Download(kUrlA);
        bool signalled = false;
        QObject::connect(m.get(), &DownloadManager::Progress, [&] { signalled = true; });
        QObject::connect(m.get(), &DownloadManager::StartDownloading, [&] { signalled = true; });

        switch (c.thrower) {
        case Thrower::CacheGet:
            EXPECT_CALL(*cacheMock, Get(_))
                .WillOnce([](const std::string&) -> AbstractFileCache::Entry { throw Thrown("get"); })
                .WillRepeatedly(testing::DoDefault());
            break;
        case Thrower::Factory:
            m->SetCustomCreateDownloader(
                [](IDownloadObserver*,
                   const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>&) -> std::unique_ptr<IDownloader> {
                    throw Thrown("factory");
                });
            break;
        case Thrower::EmptyFactoryResult:
            m->SetCustomCreateDownloader(
                [](IDownloadObserver*, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>&) {
                    return std::unique_ptr<IDownloader>();
                });
            break;
        case Thrower::UserAgent:
            EXPECT_CALL(*local, GetUserAgent())
                .WillOnce([]() -> std::pair<std::string, std::string> { throw Thrown("agent"); })
                .WillRepeatedly(testing::DoDefault());
            break;
        }
        if (c.thrower == Thrower::EmptyFactoryResult) {
            try {
                m->Download(kUrlA);
                ADD_FAILURE() << "an empty factory result was accepted";
            } catch (const std::logic_error& e) {
                EXPECT_NE(std::string(e.what()).find("factory returned an empty pointer"), std::string::npos)
                    << e.what();
            }
            EXPECT_TRUE(events.Has(Ev::Error("The downloader factory returned no downloader for " + Text(kUrlA))));
        } else {
            EXPECT_THROW(m->Download(kUrlA), Thrown);
        }
        EXPECT_FALSE(signalled);
        EXPECT_FALSE(m->IsBusy()) << "a lock stayed behind";
        for (const int id : created) {
            EXPECT_TRUE(events.Has(Ev::Destroyed(id)))
                << "#" << id << " outlived a start that failed; nothing is on its stack";
        }

        // The URL has no task any more, and everything else still works.
        const std::size_t mark = events.Mark();
        m->Cancel(kUrlA);
        m->Pause(kUrlA);
        EXPECT_THAT(events.Since(mark), IsEmpty());
        m->SetCustomCreateDownloader(factory);
        m->SetAutoRemoveTemporaryFiles(true);
        m->SetIsFileNamesDiffersFunc({});
        m->Download(kUrlA);
        EXPECT_TRUE(m->IsBusy());
        m.reset();
        EXPECT_TRUE(events.Has(Ev::Abort(created.back())));
    }
}

// A downloader that finishes while the manager is still setting it up ends its task (code 3 with a
// cache); the start then has no task left to announce.
TEST_F(DownloadManagerTest, TaskEndedDuringItsOwnStartIsAnError)
{
    UseCache(0);
    onCreate = [](MockDownloader& d) {
        EXPECT_CALL(d, SetIsFileNamesDiffersFunc(_)).WillOnce([&d](const IDownloader::IsFileNamesDiffersFunc&) {
            d.Finish(3, 0, "", kUrlA);
        });
    };
    try {
        manager->Download(kUrlA);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    const Events events = log.All();
    EXPECT_THAT(events, Not(Contains(OfKind(Kind::Progress))));
    EXPECT_THAT(events, Not(Contains(OfKind(Kind::StartDownloading))));
    EXPECT_THAT(events, Not(Contains(OfKind(Kind::Download))));
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has(Ev::Destroyed(1)); }));
}

} // namespace
