#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/IDownloadReasonSource.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/UserEventCounter.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QMetaMethod>
#include <QObject>
#include <QThread>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using Brenvik::ioPath;
using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::LogCapture;
using Brenvik::Test::UserEventCounter;
using Brenvik::Core::AbstractFileCache;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::DownloadReason;
using Category = Brenvik::Util::DownloadReason::Category;
namespace R = Brenvik::Util::ResultCode;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;
using testing::_;
using testing::NiceMock;

std::string Text(const QUrl& url) { return url.toString().toStdString(); }
std::string Key(const QUrl& url) { return AbstractFileCache::MakeCacheKey(Text(url)); }

// Everything observable, in the order it happened: calls into the downloaders, the cache and the
// customization manager, the manager's signals and its log lines ("I ", "W ", "E " + text).
class EventLog {
public:

    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // The events recorded since `mark` (a size of Events() taken earlier).
    std::vector<std::string> Since(std::size_t mark) const
    {
        const std::vector<std::string> all = Events();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
    }
    std::size_t Mark() const { return Events().size(); }
    bool Has(const std::string& event) const
    {
        const std::vector<std::string> all = Events();
        return std::find(all.begin(), all.end(), event) != all.end();
    }

private:
    mutable std::mutex m_mutex; // guards m_events; glog may log from any thread
    std::vector<std::string> m_events;
    LogCapture m_logs{[this](const LogCapture::Line& line) {
        if (line.file != "DownloadManager.cpp")
            return;
        const char* prefix = line.severity == google::GLOG_INFO ? "I " : line.severity == google::GLOG_WARNING ? "W " : "E ";
        Add(prefix + line.text);
    }}; // last: removed from glog before the events go
};

// A scriptable downloader; every call is recorded as "#<id> <call>". Created by the fixture's
// factory, owned by the manager, used on the test's thread.
class MockDownloader : public IDownloader {
public:
    MockDownloader(int id, EventLog& log, IDownloadObserver* observer)
        : m_name("#" + std::to_string(id)), m_log(log), m_observer(observer)
    {
        ON_CALL(*this, SetAutoRemoveTemporaryFiles(_)).WillByDefault([this](bool on) {
            Record(std::string("SetAutoRemoveTemporaryFiles ") + (on ? "1" : "0"));
        });
        ON_CALL(*this, SetIsFileNamesDiffersFunc(_)).WillByDefault([this](const IsFileNamesDiffersFunc& f) {
            Record(std::string("SetIsFileNamesDiffersFunc ") + (f ? "set" : "empty"));
        });
        ON_CALL(*this, Pause()).WillByDefault([this] { Record("Pause"); });
        ON_CALL(*this, Resume()).WillByDefault([this] { Record("Resume"); });
        ON_CALL(*this, Cancel()).WillByDefault([this] { Record("Cancel"); });
        ON_CALL(*this, Abort()).WillByDefault([this] { Record("Abort"); });
        ON_CALL(*this, Download(_, _, _, _))
            .WillByDefault([this](const QUrl& url, const QString& agent, const QString& file, std::time_t time) {
                m_url = url;
                Record("Download " + Text(url) + " " + agent.toStdString() + " '" + file.toStdString() + "' " +
                       std::to_string(time));
            });
    }
    ~MockDownloader() override { Record("destroyed"); }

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
        Record("report returned");
    }
    // For the URL given to Download, unless another is named.
    void Finish(int code, long long mtime, const QString& filename, const QUrl& url = QUrl())
    {
        const QUrl reported = url.isEmpty() ? m_url : url;
        Report(IDownloadObserver::FinishEvent,
               std::any(std::pair<QUrl, IDownloader::Result>(reported, IDownloader::Result{code, mtime, filename})));
    }

    const std::string& Name() const { return m_name; }

protected:
    void Record(const std::string& call) const { m_log.Add(m_name + " " + call); }

private:

    std::string m_name;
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
        Record("FinishReason");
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
            log.Add("GetUserAgent");
            return std::pair<std::string, std::string>("unused", "Agent/1.0");
        });
        manager = std::make_unique<DownloadManager>(checker, customization);
        manager->SetCustomCreateDownloader(
            [this](IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& c) {
                const int id = static_cast<int>(downloaders.size()) + 1;
                // Each downloader reports through an observer of its own, never the manager itself.
                const bool own = observer && observer != static_cast<IDownloadObserver*>(manager.get()) &&
                                 std::find(observers.begin(), observers.end(), observer) == observers.end();
                observers.push_back(observer);
                log.Add("create #" + std::to_string(id) + (own ? " observer=own" : " observer=?") +
                        (c == checker ? " checker=manager's" : " checker=?"));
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
        QObject::connect(manager.get(), &DownloadManager::Progress, [this](double percentage, const QUrl& url) {
            log.Add("Progress " + QString::number(percentage).toStdString() + " " + Text(url));
        });
        QObject::connect(manager.get(), &DownloadManager::StartDownloading,
                         [this](const QUrl& url, const QString& agent, const QString& file, std::time_t time) {
                             log.Add("StartDownloading " + Text(url) + " " + agent.toStdString() + " '" +
                                     file.toStdString() + "' " + std::to_string(time));
                             if (const auto hook = onStart)
                                 hook(url);
                         });
        QObject::connect(manager.get(), &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString& file) {
                             log.Add("DownloadComplete " + std::to_string(code) + " " + Text(url) + " " +
                                     file.toStdString() + (manager && manager->IsBusy() ? " busy" : ""));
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
            log.Add("cache Get " + key);
            auto lock = std::make_shared<int>(0);
            lastLock = lock;
            return AbstractFileCache::Entry{ioPath(path), mtime, lock};
        });
        ON_CALL(*cache, Put(_, _, _)).WillByDefault([this](const std::string& key, const ioPath& file, std::time_t t) {
            log.Add("cache Put " + key + " " + file.utf8string() + " " + std::to_string(t) +
                    (lastLock.expired() ? " unlocked" : " locked"));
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
        const std::string name = downloaders.back()->Name();
        manager->Cancel(witness);
        ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has(name + " destroyed"); }))
            << "the deferred disposal never ran";
    }

    EventLog log;
    std::shared_ptr<FakeConnectionChecker> checker = std::make_shared<FakeConnectionChecker>();
    std::shared_ptr<NiceMock<MockCustomization>> customization = std::make_shared<NiceMock<MockCustomization>>();
    std::shared_ptr<NiceMock<MockCache>> cache;
    std::weak_ptr<void> lastLock;
    bool putResult = true;
    std::vector<MockDownloader*> downloaders; // not owned
    std::vector<IDownloadObserver*> observers; // as given to the factory, in order; not owned
    bool giveReasons = false;                  // the factory makes MockReasonDownloaders
    std::function<void(MockDownloader&)> onCreate;
    std::function<void(int, const QUrl&, const QString&)> onComplete;
    std::function<void(const QUrl&)> onStart;
    std::unique_ptr<DownloadManager> manager;
};

using Events = std::vector<std::string>;

// ---- The object ----------------------------------------------------------------------------------

TEST(DownloadManagerMetaObject, NamesTheClassTheObserverAndTheSignals)
{
    auto customization = std::make_shared<NiceMock<MockCustomization>>();
    DownloadManager manager(std::make_shared<FakeConnectionChecker>(), customization);
    const QMetaObject* meta = manager.metaObject();
    EXPECT_STREQ(meta->className(), "Brenvik::Util::DownloadManager");
    EXPECT_EQ(manager.qt_metacast("Brenvik::Util::DownloadManager"), static_cast<void*>(&manager));
    EXPECT_EQ(manager.qt_metacast("IDownloadObserver"),
              static_cast<void*>(static_cast<IDownloadObserver*>(&manager)));
    EXPECT_NE(manager.qt_metacast("IDownloadObserver"), static_cast<void*>(&manager))
        << "the observer base must be returned, not the object";
    EXPECT_EQ(manager.qt_metacast("QObject"), static_cast<void*>(static_cast<QObject*>(&manager)));
    EXPECT_EQ(manager.qt_metacast("Other"), nullptr);
    EXPECT_EQ(manager.qt_metacast(nullptr), nullptr);

    EXPECT_EQ(meta->methodCount() - meta->methodOffset(), 3) << "three signals and nothing else";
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
    EXPECT_TRUE(log.Events().empty());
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
    manager->SetAutoRemoveTemporaryFiles(true); // no task: no effect, also not on later downloads
    manager->Download(kUrlC);                   // #1
    manager->Download(kUrlA);                   // #2
    manager->Download(kUrlB);                   // #3
    manager->Download(QUrl("http://host.test/pending")); // #4, cancelled: not told
    manager->Cancel(QUrl("http://host.test/pending"));
    const Events started = log.Events();
    EXPECT_EQ(std::count_if(started.begin(), started.end(),
                            [](const std::string& e) { return e.find("SetAutoRemoveTemporaryFiles") != std::string::npos; }),
              0);

    std::size_t mark = log.Mark();
    manager->SetAutoRemoveTemporaryFiles(false);
    EXPECT_EQ(log.Since(mark), (Events{"#2 SetAutoRemoveTemporaryFiles 0", "#3 SetAutoRemoveTemporaryFiles 0",
                                       "#1 SetAutoRemoveTemporaryFiles 0"}));

    mark = log.Mark();
    bool called = false;
    manager->SetIsFileNamesDiffersFunc([&](const ioPath&, const ioPath&) { return called = true; });
    EXPECT_EQ(log.Since(mark), (Events{"#2 SetIsFileNamesDiffersFunc set", "#3 SetIsFileNamesDiffersFunc set",
                                       "#1 SetIsFileNamesDiffersFunc set"}));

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
    const std::string plain = Text(url);
    const std::string logged = "I Download started: URL= http://user@host.test/dir/a.txt";
    enum class Cache { None, Missing, Held };
    struct Case {
        const char* name;
        int verbosity;
        Cache cache;
        std::string cachedFile;
        std::string cachedTime;
        bool busy;
    };
    const Case cases[] = {
        {"no cache, quiet", 0, Cache::None, "", "0", false},
        {"no cache, verbose", 30, Cache::None, "", "0", false},
        {"missing entry, just below the level", 29, Cache::Missing, "", "0", false},
        {"entry with a lock, verbose", 31, Cache::Held, "/cache/d\xc3\xa9j\xc3\xa0/a.txt", "1700000000", true},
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
        const std::string id = "#" + std::to_string(downloaders.size());
        const std::string previous = "#" + std::to_string(downloaders.size() - 1);
        if (downloaders.size() > 1)
            expected.push_back(previous + " destroyed");
        if (c.cache != Cache::None)
            expected.push_back("cache Get " + Key(url));
        expected.push_back("create " + id + " observer=own checker=manager's");
        expected.push_back(id + " SetIsFileNamesDiffersFunc empty");
        expected.push_back("GetUserAgent");
        expected.push_back("Progress 0 " + plain);
        expected.push_back("StartDownloading " + plain + " Agent/1.0 '" + c.cachedFile + "' " + c.cachedTime);
        expected.push_back(id + " Download " + plain + " Agent/1.0 '" + c.cachedFile + "' " + c.cachedTime);
        EXPECT_EQ(log.Since(mark), expected);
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
    EXPECT_EQ(events[0], "#1 destroyed") << "the first downloader must go before the second is created";
    EXPECT_EQ(events[1], "create #2 observer=own checker=manager's");
    for (const std::string& e : events)
        EXPECT_EQ(e.find("DownloadComplete"), std::string::npos) << e;

    // The new task is the one that is controlled.
    const std::size_t control = log.Mark();
    manager->Pause(kUrlA);
    EXPECT_EQ(log.Since(control), (Events{"#2 Pause", "I Download paused"}));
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
    std::optional<std::string> heard;
    QObject::connect(manager.get(), &DownloadManager::StartDownloading, receiver.get(),
                     [&](const QUrl& url, const QString& agent, const QString& file, std::time_t time) {
                         std::lock_guard<std::mutex> lock(mutex);
                         heard = Text(url) + " " + agent.toStdString() + " " + file.toStdString() + " " +
                                 std::to_string(time) + (QThread::currentThread() == &thread ? " there" : " here");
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
    EXPECT_EQ(*heard, Text(kUrlA) + " Agent/1.0 /cache/a.txt 1700000000 there");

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
        bool logged;     // the "Download finished" line
        Put put;
        int finishCode;  // of DownloadComplete
        bool busy;       // IsBusy inside the DownloadComplete slot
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
        const std::string name = downloader->Name(); // the downloader may be gone below

        const std::size_t mark = log.Mark();
        downloader->Finish(c.code, c.mtime, "/tmp/x/a.txt");
        // From the finish report to its return.
        Events expected;
        if (c.logged)
            expected.push_back("I Download finished: file /tmp/x/a.txt, code =" + std::to_string(c.code) +
                               ", mtime =" + std::to_string(c.mtime));
        if (c.put != Put::None)
            expected.push_back("cache Put " + Key(url) + " /tmp/x/a.txt " + std::to_string(c.mtime) + " unlocked");
        if (c.put == Put::Stored)
            expected.push_back("cache Get " + Key(url));
        expected.push_back("DownloadComplete " + std::to_string(c.finishCode) + " " + Text(url) + " " +
                           (c.put == Put::Stored ? "/cache/a.txt" : "/tmp/x/a.txt") + (c.busy ? " busy" : ""));
        expected.push_back(name + " report returned");
        EXPECT_THAT(log.Since(mark), testing::ElementsAreArray(expected));

        RunDeferredDisposal();
        EXPECT_EQ(log.Has(name + " destroyed"), c.removed);
        // A kept task is still controlled; a removed one is gone.
        const std::size_t control = log.Mark();
        manager->Pause(url);
        EXPECT_EQ(log.Since(control).size(), c.removed ? 0u : 2u);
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
        {"progress as int", running, 0, std::any(42), {"E Invalid argument type = " + std::string(typeid(int).name()) + ". Expected " + progressName}},
        {"finish empty", running, 1, std::any(), {"E Invalid argument type = " + std::string(typeid(void).name()) + ". Expected " + finishName}},
        {"finish as progress", running, 1, std::any(Progress(kUrlA, 1.0)), {"E Invalid argument type = " + progressName + ". Expected " + finishName}},
        {"unknown event", running, 7, std::any(Progress(kUrlA, 1.0)), {"W Unknown event type7"}},
        {"progress without a task", running, 0, std::any(Progress(QUrl("http://nowhere.test/"), 42.5)),
         {"Progress 42.5 http://nowhere.test/"}},
        {"progress after cancel", cancelled, 0, std::any(Progress(kUrlB, 0.5)), {}},
        {"finish after cancel", cancelled, 1, std::any(Finish(kUrlB, IDownloader::Result{0, 5, "/f"})), {}},
        {"finish of an unknown URL", running, 1, std::any(Finish(kUrlC, IDownloader::Result{3, 0, "/f"})), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t mark = log.Mark();
        c.from->Report(static_cast<IDownloadObserver::Event>(c.event), c.payload);
        Events expected = c.expected;
        expected.push_back(c.from->Name() + " report returned");
        EXPECT_EQ(log.Since(mark), expected);
    }
    // None of them touched the running task.
    const std::size_t control = log.Mark();
    manager->Pause(kUrlA);
    EXPECT_EQ(log.Since(control), (Events{"#1 Pause", "I Download paused"}));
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
        bool source;           // the downloader implements IDownloadReasonSource...
        DownloadReason given;  // ...and answers this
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
        {"no source, written", false, {}, R::Written, false, true, Reason(Category::None, 0, "the file was downloaded")},
        {"no source, stored", false, {}, R::Written, true, true, Reason(Category::None, 0, "the file was downloaded")},
        {"no source, Put refused", false, {}, R::Written, true, false, Reason(Category::FileError, 0, kNotStored, "/tmp/x/a.txt")},
        {"no source, not modified", false, {}, R::NotModified, true, true,
         Reason(Category::NotModified, 0, "the server answered 304 Not Modified; the cached copy is current")},
        {"no source, unknown code", false, {}, 9, false, true, Reason(Category::None, 0, "the file was downloaded")},
        {"no source, cancelled", false, {}, R::Cancelled, false, true, Reason(Category::Cancelled, 0, "the download was cancelled")},
        {"no source, network failure", false, {}, R::NetworkFailure, true, true, Reason(Category::Unknown, 0, kNoReason)},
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
        const auto asked = std::find(events.begin(), events.end(), downloader->Name() + " FinishReason");
        EXPECT_EQ(asked != events.end(), c.source) << "the reason source must be asked exactly when there is one";
        if (c.source) {
            const auto complete = std::find_if(events.begin(), events.end(),
                                               [](const std::string& e) { return e.rfind("DownloadComplete", 0) == 0; });
            EXPECT_LT(asked, complete) << "asked after the host was told";
            EXPECT_EQ(std::count(events.begin(), events.end(), downloader->Name() + " FinishReason"), 1);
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
    server.On("/file.txt", Brenvik::Test::HttpResponse::Ok("body", {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));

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
    EXPECT_TRUE(log.Since(mark).empty());

    mark = log.Mark();
    manager->Pause(kUrlA);
    manager->Pause(kUrlA);
    manager->Resume(kUrlA);
    EXPECT_EQ(log.Since(mark), (Events{"#1 Pause", "I Download paused", "#1 Pause", "I Download paused", "#1 Resume",
                                       "I Download resumed"}));
}

TEST_F(DownloadManagerTest, CancelReportedFromInsideCancelCompletesBeforeTheCancelLine)
{
    UseCache(1000);
    manager->Download(kUrlA);
    MockDownloader* downloader = downloaders.back();
    EXPECT_CALL(*downloader, Cancel()).WillOnce([downloader] { downloader->Finish(2, 0, "/tmp/part/a.txt"); });

    const std::size_t mark = log.Mark();
    manager->Cancel(kUrlA);
    EXPECT_EQ(log.Since(mark),
              (Events{"I Download finished: file /tmp/part/a.txt, code =2, mtime =0",
                      "DownloadComplete 1 " + Text(kUrlA) + " /tmp/part/a.txt busy", "#1 report returned",
                      "I Download canceled"}));
    EXPECT_FALSE(manager->IsBusy());
    EXPECT_FALSE(log.Has("#1 destroyed")) << "destroyed inside Cancel";

    // A later report of the cancelled downloader finds no task.
    const std::size_t late = log.Mark();
    downloader->Finish(2, 0, "/tmp/part/a.txt");
    EXPECT_EQ(log.Since(late), (Events{"#1 report returned"}));

    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has("#1 destroyed"); }));
}

TEST_F(DownloadManagerTest, CancelledDownloadersGoTogetherInOneDeferredRun)
{
    manager->Download(kUrlA);
    manager->Download(kUrlB);
    UserEventCounter posted;
    manager->Cancel(kUrlB);
    manager->Cancel(kUrlA);
    EXPECT_FALSE(log.Has("#1 destroyed") || log.Has("#2 destroyed"));
    const std::size_t mark = log.Mark();
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has("#1 destroyed"); }));
    EXPECT_EQ(log.Since(mark), (Events{"#2 destroyed", "#1 destroyed"})) << "in the order of cancellation";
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
    EXPECT_EQ(events[0], "#2 Abort") << "aborts in URL order";
    EXPECT_EQ(events[1], "#1 report returned");
    EXPECT_EQ(events[2], "#3 destroyed") << "the pending downloader goes although the deferred call never ran";
    EXPECT_EQ((std::set<std::string>{events[3], events[4]}), (std::set<std::string>{"#1 destroyed", "#2 destroyed"}));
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
    const Events events = log.Events();
    const auto returned = std::find(events.begin(), events.end(), "#1 report returned");
    const auto restarted = std::find(events.begin(), events.end(), "#2 Download " + Text(kUrlA) + " Agent/1.0 '' 0");
    ASSERT_NE(returned, events.end());
    ASSERT_NE(restarted, events.end());
    EXPECT_LT(restarted, returned);
    EXPECT_FALSE(log.Has("#1 destroyed")) << "the reporting downloader was destroyed inside its report";

    RunDeferredDisposal();
    EXPECT_TRUE(log.Has("#1 destroyed"));
    EXPECT_FALSE(log.Has("#2 destroyed"));
    const std::size_t control = log.Mark();
    manager->Pause(kUrlA);
    EXPECT_EQ(log.Since(control), (Events{"#2 Pause", "I Download paused"}));
}

TEST_F(DownloadManagerTest, CancelFromACompletionSlotIsSafe)
{
    manager->Download(kUrlA);
    onComplete = [this](int, const QUrl& url, const QString&) { manager->Cancel(url); };
    const std::size_t mark = log.Mark();
    downloaders[0]->Finish(4, 0, "/tmp/a.txt"); // code 4 keeps the task
    EXPECT_EQ(log.Since(mark), (Events{"I Download finished: file /tmp/a.txt, code =4, mtime =0",
                                       "DownloadComplete 3 " + Text(kUrlA) + " /tmp/a.txt", "#1 Cancel",
                                       "I Download canceled", "#1 report returned"}));
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has("#1 destroyed"); }));
}

// The host acts on the URL from the completion slot that the downloader's own cancellation
// triggered; the outer Cancel must neither remove a task started inside it nor remove one twice.
TEST_F(DownloadManagerTest, HostActingOnTheUrlDuringItsCancellation)
{
    struct Case {
        const char* name;
        bool restart; // else cancel again
        Events expected;
        bool taskLeft;
    };
    const std::string finished = "I Download finished: file /p, code =2, mtime =0";
    const std::string complete = "DownloadComplete 1 " + Text(kUrlA) + " /p";
    const Case cases[] = {
        {"restart", true,
         {finished, complete, "create #2 observer=own checker=manager's", "#2 SetIsFileNamesDiffersFunc empty",
          "GetUserAgent", "Progress 0 " + Text(kUrlA), "StartDownloading " + Text(kUrlA) + " Agent/1.0 '' 0",
          "#2 Download " + Text(kUrlA) + " Agent/1.0 '' 0", "#1 report returned", "I Download canceled"},
         true},
        {"cancel again", false,
         {finished, complete, "#1 Cancel", "I Download canceled", "#1 report returned", "I Download canceled"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->Download(kUrlA);
        MockDownloader* first = downloaders.back();
        const std::string firstName = first->Name();
        EXPECT_CALL(*first, Cancel())
            .WillOnce([first] { first->Finish(2, 0, "/p"); })
            .WillRepeatedly(testing::DoDefault());
        onComplete = [this, restart = c.restart](int, const QUrl& url, const QString&) {
            onComplete = nullptr;
            if (restart)
                manager->Download(url);
            else
                manager->Cancel(url);
        };
        // The table names the first downloader of the row #1 and the one started inside #2.
        const std::string secondName = "#" + std::to_string(downloaders.size() + 1);
        Events expected;
        for (std::string e : c.expected) {
            if (e.rfind("#1 ", 0) == 0)
                e.replace(0, 2, firstName);
            else if (e.rfind("#2 ", 0) == 0)
                e.replace(0, 2, secondName);
            else if (e.rfind("create #2 ", 0) == 0)
                e.replace(7, 2, secondName);
            expected.push_back(e);
        }
        const std::size_t mark = log.Mark();
        manager->Cancel(kUrlA);
        EXPECT_EQ(log.Since(mark), expected);
        const std::size_t disposal = log.Mark();
        RunDeferredDisposal();
        const Events disposed = log.Since(disposal);
        EXPECT_EQ(std::count(disposed.begin(), disposed.end(), firstName + " destroyed"), 1);

        const std::size_t control = log.Mark();
        manager->Pause(kUrlA);
        EXPECT_EQ(log.Since(control).size(), c.taskLeft ? 2u : 0u);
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
        const std::string first = "#" + std::to_string(downloaders.size() + 1);
        const std::size_t mark = log.Mark();
        manager->Download(url);
        const Events events = log.Since(mark);
        const auto downloads = std::count_if(events.begin(), events.end(), [](const std::string& e) {
            return e.find(" Download http") != std::string::npos;
        });
        EXPECT_EQ(downloads, restart ? 1 : 0) << testing::PrintToString(events);
        if (restart) {
            EXPECT_TRUE(log.Has(downloaders.back()->Name() + " Download " + Text(url) + " Agent/1.0 '' 0"));
        }
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const std::string& e) { return e.rfind("DownloadComplete", 0) == 0; }),
                  0);

        const std::size_t disposal = log.Mark();
        RunDeferredDisposal();
        EXPECT_TRUE(log.Has(first + " destroyed")) << testing::PrintToString(log.Since(disposal));
        const std::size_t control = log.Mark();
        manager->Pause(url);
        EXPECT_EQ(log.Since(control).size(), restart ? 2u : 0u);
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
        const std::string oldName = old->Name();
        const std::string currentName = current->Name();

        const std::size_t late = log.Mark();
        old->Finish(c.lateCode, 55, "/tmp/old/a.txt");
        EXPECT_EQ(log.Since(late), (Events{oldName + " report returned"}));
        EXPECT_EQ(Describe(manager->FinishReason(url)), Describe(DownloadReason()));
        EXPECT_EQ(manager->IsBusy(), c.cache) << "the new task lost its cache lock";

        // The new downloader reports as usual.
        const std::size_t mark = log.Mark();
        current->Finish(R::Written, 77, "/tmp/new/a.txt");
        Events expected{"I Download finished: file /tmp/new/a.txt, code =0, mtime =77"};
        if (c.cache) {
            expected.push_back("cache Put " + Key(url) + " /tmp/new/a.txt 77 unlocked");
            expected.push_back("cache Get " + Key(url));
            expected.push_back("DownloadComplete 0 " + Text(url) + " /cache/a.txt");
        } else {
            expected.push_back("DownloadComplete 0 " + Text(url) + " /tmp/new/a.txt");
        }
        expected.push_back(currentName + " report returned");
        EXPECT_EQ(log.Since(mark), expected);

        const std::size_t disposal = log.Mark();
        RunDeferredDisposal();
        const Events disposed = log.Since(disposal);
        EXPECT_EQ(std::count(disposed.begin(), disposed.end(), oldName + " destroyed"), 1);
        EXPECT_EQ(std::count(disposed.begin(), disposed.end(), currentName + " destroyed"), c.cache ? 1 : 0);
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
        std::vector<std::string> created; // names; the downloaders themselves may be gone
        auto factory = [&](IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>&) {
            auto d = std::make_unique<NiceMock<MockDownloader>>(static_cast<int>(created.size()) + 1, events, observer);
            created.push_back(d->Name());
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
            m->SetCustomCreateDownloader([](IDownloadObserver*, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>&)
                                             -> std::unique_ptr<IDownloader> { throw Thrown("factory"); });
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
                EXPECT_NE(std::string(e.what()).find("factory returned an empty pointer"), std::string::npos) << e.what();
            }
            EXPECT_TRUE(events.Has("E The downloader factory returned no downloader for " + Text(kUrlA)));
        } else {
            EXPECT_THROW(m->Download(kUrlA), Thrown);
        }
        EXPECT_FALSE(signalled);
        EXPECT_FALSE(m->IsBusy()) << "a lock stayed behind";
        for (const std::string& name : created) {
            EXPECT_TRUE(events.Has(name + " destroyed"))
                << name << " outlived a start that failed; nothing is on its stack";
        }

        // The URL has no task any more, and everything else still works.
        const std::size_t mark = events.Mark();
        m->Cancel(kUrlA);
        m->Pause(kUrlA);
        EXPECT_TRUE(events.Since(mark).empty()) << testing::PrintToString(events.Since(mark));
        m->SetCustomCreateDownloader(factory);
        m->SetAutoRemoveTemporaryFiles(true);
        m->SetIsFileNamesDiffersFunc({});
        m->Download(kUrlA);
        EXPECT_TRUE(m->IsBusy());
        m.reset();
        EXPECT_TRUE(events.Has(created.back() + " Abort"));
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
    const Events events = log.Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.rfind("Progress", 0) == 0 || e.rfind("StartDownloading", 0) == 0; }),
              0);
    EXPECT_FALSE(log.Has("#1 Download " + Text(kUrlA) + " Agent/1.0 '' 0"));
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return log.Has("#1 destroyed"); }));
}

} // namespace
