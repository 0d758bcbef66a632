#include "DownloadManager/DownloadManager.h"

#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/Engine/DefaultHostServices.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/ISharedRateLimitUser.h"
#include "DownloadManager/Engine/RateLimiter.h"
#include "DownloadManager/IDownloadReasonSource.h"
#include "DownloadManager/IDownloadStatusSource.h"
#include "DownloadManager/IResumeStateSource.h"
#include "DownloadManager/Engine/InfoLog.h"
#include "DownloadManager/SafeFileName.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaType>
#include <QThread>
#include <QTimer>

#include <glog/logging.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace Brenvik::Util {

namespace {

template <typename T>
bool CheckArgumentType(const std::any& value, bool logError)
{
    if (value.type() == typeid(T))
        return true;
    if (logError)
        LOG(ERROR) << "Invalid argument type = " << value.type().name() << ". Expected " << typeid(T).name();
    return false;
}

std::string LogUrl(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword).toStdString();
}

int FinishCodeOf(int resultCode)
{
    switch (resultCode) {
    case ResultCode::Cancelled: return FinishCode::Cancelled;
    case ResultCode::NetworkFailure: return FinishCode::NetworkFailure;
    case ResultCode::LocalFailure: return FinishCode::FileFailure;
    default: return FinishCode::FileAvailable;
    }
}

DownloadReason MakeReason(DownloadReason::Category category, const char* message)
{
    DownloadReason reason;
    reason.category = category;
    reason.message = QString::fromLatin1(message);
    return reason;
}

// Asked while the downloader's finish report is handled, so the answer is about that report.
DownloadReason ReasonOf(const IDownloader* downloader, int code)
{
    if (const auto* source = dynamic_cast<const IDownloadReasonSource*>(downloader))
        return source->FinishReason();
    if (code == ResultCode::NotModified)
        return MakeReason(DownloadReason::Category::NotModified,
                          "the server answered 304 Not Modified; the cached copy is current");
    if (FinishCodeOf(code) == FinishCode::FileAvailable)
        return MakeReason(DownloadReason::Category::None, "the file was downloaded");
    if (code == ResultCode::Cancelled)
        return MakeReason(DownloadReason::Category::Cancelled, "the download was cancelled");
    return MakeReason(DownloadReason::Category::Unknown, "the downloader gave no reason");
}

void RegisterMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<DownloadReason>();
        qRegisterMetaType<DownloadRecord>();
        // Lets StartDownloading reach receivers on other threads; the signal names the type so.
        qRegisterMetaType<std::time_t>("std::time_t");
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

// Counts calls into or from downloaders that are on the stack while it lives.
class DownloadManager::DownloaderCall {
public:
    explicit DownloaderCall(int& depth) : m_depth(depth) { ++m_depth; }
    ~DownloaderCall() { --m_depth; }
    DownloaderCall(const DownloaderCall&) = delete;
    DownloaderCall& operator=(const DownloaderCall&) = delete;

private:
    int& m_depth;
};

// The record of every URL with what it takes to keep it current: the rate's last sample and when
// it was last emitted. Owned by the manager, used on its thread; the timer emits the records whose
// bytes changed too soon after their last emission.
class DownloadManager::RecordBook {
public:
    static constexpr qint64 kEmitIntervalMs = 250;
    static constexpr qint64 kRateSampleMs = 200;

    struct Entry {
        DownloadRecord record;
        QString destinationDir;
        QElapsedTimer sampleClock; // since the rate's last sample
        qint64 sampleBytes = 0;
        QElapsedTimer emitClock; // since the record was last emitted
        QElapsedTimer sizeClock; // since the downloader was last asked for its file's size
        bool sizeStale = false;  // bytes arrived since it was last asked
        bool sizeFromFile = false; // finished while nobody listened: the file tells its size on request
        bool dirty = false;      // changed since it was last emitted
        bool pausedByHost = false; // for a downloader that tells no phase: Pause was accepted
    };

    explicit RecordBook(DownloadManager& manager) : m_manager(manager)
    {
        m_flush.setInterval(int(kEmitIntervalMs));
        QObject::connect(&m_flush, &QTimer::timeout, &manager, [this] { Flush(); });
    }

    Entry& Begin(const QUrl& url, const QString& destinationDir)
    {
        auto [it, inserted] = m_entries.try_emplace(url);
        if (inserted)
            m_order.push_back(url);
        Entry& entry = it->second;
        entry = Entry();
        entry.record.id = m_nextId++;
        entry.record.url = url;
        entry.destinationDir = destinationDir;
        entry.sampleClock.start();
        return entry;
    }

    Entry* Find(const QUrl& url)
    {
        const auto it = m_entries.find(url);
        return it == m_entries.end() ? nullptr : &it->second;
    }
    const Entry* Find(const QUrl& url) const
    {
        const auto it = m_entries.find(url);
        return it == m_entries.end() ? nullptr : &it->second;
    }

    const std::vector<QUrl>& Urls() const { return m_order; }

    // Only for an ended record: no live link points at it any more.
    void Erase(const QUrl& url)
    {
        if (m_entries.erase(url) != 0)
            m_order.erase(std::find(m_order.begin(), m_order.end(), url));
    }

    // The record with the sizes nobody has asked for yet.
    static DownloadRecord Resolved(const Entry& entry, const std::map<QUrl, Task>& tasks)
    {
        DownloadRecord record = entry.record;
        if (entry.sizeFromFile) {
            record.bytesReceived = QFileInfo(record.file).size();
            record.bytesTotal = record.bytesReceived;
        } else if (entry.sizeStale && !record.isEnded()) {
            const auto it = tasks.find(record.url);
            if (it != tasks.end() && it->second.downloader)
                record.bytesReceived = it->second.downloader->GetDownloadedSize();
        }
        return record;
    }

    // A new state goes out at once; bytes once the last emission is old enough, else from the timer.
    void Changed(Entry& entry, bool stateChanged)
    {
        if (stateChanged || !entry.emitClock.isValid() || entry.emitClock.elapsed() >= kEmitIntervalMs) {
            Emit(entry);
            return;
        }
        entry.dirty = true;
        if (!m_flush.isActive())
            m_flush.start();
    }

    // Without receivers of RecordChanged the book asks nothing it need not: Record(url) asks then.
    bool HasListeners() const { return m_manager.isSignalConnected(m_recordChanged); }

    void Emit(Entry& entry)
    {
        entry.emitClock.start();
        if (!HasListeners()) {
            entry.dirty = false;
            return;
        }
        // A size not asked yet keeps the record due: the timer asks and emits it again.
        entry.dirty = entry.sizeStale;
        if (entry.dirty && !m_flush.isActive())
            m_flush.start();
        const DownloadRecord copy = entry.record; // a slot may start the URL anew
        emit m_manager.RecordChanged(copy);
    }

private:
    void Flush()
    {
        std::vector<QUrl> due;
        bool waiting = false;
        for (auto& [url, entry] : m_entries) {
            if (!entry.dirty)
                continue;
            if (entry.emitClock.elapsed() >= kEmitIntervalMs)
                due.push_back(url);
            else
                waiting = true;
        }
        if (!waiting)
            m_flush.stop();
        for (const QUrl& url : due) {
            if (Entry* entry = Find(url); entry && entry->sizeStale)
                m_manager.RefreshRecord(url, nullptr, -1); // emits when it is due
            if (Entry* entry = Find(url); entry && entry->dirty && entry->emitClock.elapsed() >= kEmitIntervalMs)
                Emit(*entry);
        }
    }

    DownloadManager& m_manager;
    const QMetaMethod m_recordChanged = QMetaMethod::fromSignal(&DownloadManager::RecordChanged);
    std::map<QUrl, Entry> m_entries;
    std::vector<QUrl> m_order; // URLs in the order of their first download
    int m_nextId = 1;
    QTimer m_flush;
};

// The observer one downloader reports through. It passes the reports on with its own identity
// until the downloader leaves its task, and drops them after, so that a late report of a retired
// downloader never reaches the URL's next task. Owned by the downloader's task, then by the pending
// list, always longer than its downloader; used on the manager's thread.
class DownloadManager::DownloaderLink : public IDownloadObserver {
public:
    explicit DownloaderLink(DownloadManager& manager) : m_manager(&manager) {}

    void Update(Event event, const std::any& value) override
    {
        if (m_manager)
            m_manager->HandleReport(this, event, value);
    }
    void Silence() { m_manager = nullptr; }
    // Until silenced, the link is its task's, so a report through it needs no look-up.
    bool IsLive() const { return m_manager != nullptr; }

    IDownloader* downloader = nullptr;     // the downloader it was made for
    RecordBook::Entry* record = nullptr;   // its URL's record (dropped only once the link is silent)

private:
    DownloadManager* m_manager; // null once silenced
};

// A downloader that left its task, with its silenced link; the members go in reverse order, so
// the downloader goes first.
struct DownloadManager::Retired {
    std::unique_ptr<DownloaderLink> link;
    std::unique_ptr<IDownloader> downloader;
};

// What Download hands to the signals and to the downloader.
struct DownloadManager::StartValues {
    QString userAgent;
    QString cachedFile;
    std::time_t cachedTime = 0;
};

namespace {

DownloadRecord::State StateOf(IDownloadStatusSource::Phase phase, DownloadRecord::State current)
{
    switch (phase) {
    case IDownloadStatusSource::Phase::Idle: return DownloadRecord::Queued;
    case IDownloadStatusSource::Phase::Connecting: return DownloadRecord::Connecting;
    case IDownloadStatusSource::Phase::Receiving: return DownloadRecord::Receiving;
    case IDownloadStatusSource::Phase::Paused: return DownloadRecord::Paused;
    case IDownloadStatusSource::Phase::WaitingToRetry: return DownloadRecord::WaitingToRetry;
    case IDownloadStatusSource::Phase::Ended: return current; // the finish report tells how it ended
    }
    return current;
}

bool DownloaderCanPause(IDownloader* downloader)
{
    if (const auto* status = dynamic_cast<const IDownloadStatusSource*>(downloader))
        return status->CurrentStatus().canPause;
    // A downloader that resumes but tells no status pauses too.
    return dynamic_cast<const IResumeStateSource*>(downloader) != nullptr;
}

// "name.ext", then "name (1).ext", "name (2).ext"... in `dir`, the first that is free.
QString FreeName(const QDir& dir, const QString& fileName, int n)
{
    if (n == 0)
        return dir.filePath(fileName);
    const QFileInfo info(fileName);
    const QString suffix = info.completeSuffix();
    const QString base = suffix.isEmpty() ? fileName : info.baseName();
    return dir.filePath(suffix.isEmpty() ? QStringLiteral("%1 (%2)").arg(base).arg(n)
                                         : QStringLiteral("%1 (%2).%3").arg(base).arg(n).arg(suffix));
}

// The placed file's path, or empty with `reason` set when placing failed.
QString PlaceFile(const QString& file, const QString& destinationDir, bool copy, DownloadReason& reason)
{
    QString name = SafeFileName(QFileInfo(file).fileName());
    if (name.isEmpty())
        name = QStringLiteral("download");
    const QDir dir(destinationDir);
    if (QDir().mkpath(destinationDir)) {
        // Neither rename nor copy replaces an existing file, so a taken name is simply skipped.
        for (int n = 0; n < 1000; ++n) {
            const QString target = FreeName(dir, name, n);
            if (QFileInfo::exists(target))
                continue;
            if (copy ? QFile::copy(file, target) : QFile::rename(file, target))
                return target;
            if (!QFileInfo::exists(target))
                break; // failed for another reason than the name
        }
    }
    reason.category = DownloadReason::Category::FileError;
    reason.message = QStringLiteral("the file could not be placed in the destination directory");
    reason.path = dir.filePath(name);
    reason.systemError.clear();
    return QString();
}

} // namespace

DownloadManager::Task::Task() = default;
DownloadManager::Task::Task(Task&& other) noexcept = default;
// Members are assigned in declaration order: the old downloader goes while its link still exists.
DownloadManager::Task& DownloadManager::Task::operator=(Task&& other) noexcept = default;

DownloadManager::Task::~Task()
{
    downloader.reset();
}

DownloadManager::DownloadManager(const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                                 const std::shared_ptr<Brenvik::App::ICustomizationManager>& customizationManager,
                                 QObject* parent)
    : QObject(parent), m_scheduler(this, &DownloadManager::RemovePendingDownloaders, 0),
      m_connectionChecker(connectionChecker ? connectionChecker : MakeDefaultConnectionChecker()),
      m_customizationManager(customizationManager ? customizationManager : MakeDefaultCustomizationManager()),
      m_records(std::make_unique<RecordBook>(*this)),
      m_rateLimiter(std::make_shared<RateLimiter>())
{
    RegisterMetaTypes();
}

void DownloadManager::SetRateLimit(qint64 bytesPerSecond)
{
    m_rateLimiter->SetRate(bytesPerSecond);
}

qint64 DownloadManager::RateLimit() const
{
    return m_rateLimiter->Rate();
}

DownloadManager::~DownloadManager()
{
    m_destroying = true;
    // Every downloader falls silent before any is destroyed.
    for (auto& [url, task] : m_tasks) {
        if (task.downloader)
            task.downloader->Abort();
        if (task.link)
            task.link->Silence();
    }
    // The downloaders go now, the pending ones first, then the tasks' (the scheduler's due call is
    // dropped with it after). Their directories wait in the environment's queue, which other
    // managers or downloaders may keep alive; removing them here leaves none behind us.
    m_pendingDownloaders.clear();
    m_tasks.clear();
    if (m_environment)
        m_environment->RemoveFinishedDirectories();
}

DownloadManager::Task* DownloadManager::FindTask(const QUrl& url)
{
    const auto it = m_tasks.find(url);
    return it == m_tasks.end() ? nullptr : &it->second;
}

void DownloadManager::Retire(std::unique_ptr<DownloaderLink> link, std::unique_ptr<IDownloader> downloader)
{
    if (link)
        link->Silence();
    if (!downloader)
        return;
    if (m_downloaderCallDepth == 0) {
        downloader.reset(); // no call into or from it is in progress; its link goes after it
        return;
    }
    m_pendingDownloaders.push_back(Retired{std::move(link), std::move(downloader)});
    m_scheduler.Schedule();
}

void DownloadManager::Download(const QUrl& url)
{
    Start(url, QString());
}

void DownloadManager::DownloadTo(const QUrl& url, const QString& destinationDir)
{
    Start(url, destinationDir);
}

void DownloadManager::Start(const QUrl& url, const QString& destinationDir)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (VLOG_IS_ON(30))
        LOG_IF(INFO, InfoIsWritten()) << "Download started: URL= " << LogUrl(url);

    m_finishReasons.erase(url);
    ResetTask(url);
    m_records->Begin(url, destinationDir);

    StartValues start;
    IDownloader* downloader = nullptr;
    // From here on a callee or a slot may replace or cancel the URL; while this counts, our
    // downloader then goes to the pending list, stays alive and keeps its address, so comparing
    // it with the task's tells whether it is still the task's.
    std::optional<DownloaderCall> call;
    try {
        LookUpCache(url, start);
        downloader = InstallDownloader(url);
        call.emplace(m_downloaderCallDepth);
        WatchStatus(url, downloader);
        downloader->SetIsFileNamesDiffersFunc(m_isFileNamesDiffersFunc);
        start.userAgent = QString::fromStdString(m_customizationManager->GetUserAgent().second);
    } catch (...) {
        call.reset(); // nothing of ours is on the stack any more
        AbandonStart(url, downloader);
        throw;
    }
    Announce(url, downloader, start);
}

void DownloadManager::ResetTask(const QUrl& url)
{
    const auto it = m_tasks.find(url);
    if (it == m_tasks.end()) {
        m_tasks.emplace(url, Task());
        return;
    }
    Retire(std::move(it->second.link), std::move(it->second.downloader));
    it->second = Task();
}

void DownloadManager::LookUpCache(const QUrl& url, StartValues& start)
{
    if (!m_cache)
        return;
    const std::string key = Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString());
    if (Task* task = FindTask(url))
        task->cacheKey = key;
    const Brenvik::Core::AbstractFileCache::Entry entry = m_cache->Get(key);
    if (entry.mtime == 0)
        return;
    if (Task* task = FindTask(url))
        task->cacheLock = entry.lock;
    start.cachedFile = QString::fromStdString(entry.path.utf8string());
    start.cachedTime = entry.mtime;
}

// Creates the downloader with a link of its own and makes both the task's.
IDownloader* DownloadManager::InstallDownloader(const QUrl& url)
{
    auto link = std::make_unique<DownloaderLink>(*this);
    std::unique_ptr<IDownloader> created = m_createDownloader
                                               ? m_createDownloader(link.get(), m_connectionChecker)
                                               : CreateDefaultDownloader(link.get(), m_connectionChecker,
                                                                         GetTransferEnvironment());
    if (!created) {
        LOG(ERROR) << "The downloader factory returned no downloader for " << LogUrl(url);
        throw std::logic_error("DownloadManager: the downloader factory returned an empty pointer");
    }
    Task* task = FindTask(url);
    if (!task) {
        created.reset(); // before its link
        throw std::out_of_range("invalid map<K, T> key");
    }
    IDownloader* downloader = created.get();
    link->downloader = downloader;
    link->record = m_records->Find(url);
    if (auto* limited = dynamic_cast<ISharedRateLimitUser*>(downloader))
        limited->ShareRateLimiter(m_rateLimiter);
    std::unique_ptr<DownloaderLink> replacedLink = std::exchange(task->link, std::move(link));
    std::unique_ptr<IDownloader> replaced = std::exchange(task->downloader, std::move(created));
    Retire(std::move(replacedLink), std::move(replaced));
    return downloader;
}

// After a callee threw: no task may stay behind without a started downloader.
void DownloadManager::AbandonStart(const QUrl& url, const IDownloader* downloader)
{
    const auto it = m_tasks.find(url);
    if (it == m_tasks.end() || (it->second.downloader && it->second.downloader.get() != downloader))
        return; // a callee started this URL anew; that start stands
    std::unique_ptr<DownloaderLink> link = std::move(it->second.link);
    std::unique_ptr<IDownloader> abandoned = std::move(it->second.downloader);
    m_tasks.erase(it);
    Retire(std::move(link), std::move(abandoned));
}

void DownloadManager::Announce(const QUrl& url, IDownloader* downloader, const StartValues& start)
{
    const Task* task = FindTask(url);
    if (!task)
        throw std::out_of_range("invalid map<K, T> key");
    if (task->downloader.get() != downloader)
        return; // a callee started this URL anew; that start stands

    emit Progress(0.0, url);
    emit StartDownloading(url, start.userAgent, start.cachedFile, start.cachedTime);
    task = FindTask(url);
    if (!task || task->downloader.get() != downloader)
        return;
    downloader->Download(url, start.userAgent, start.cachedFile, start.cachedTime);
    task = FindTask(url);
    if (task && task->downloader.get() == downloader)
        RefreshRecord(url, task->link.get(), -1);
}

void DownloadManager::WatchStatus(const QUrl& url, IDownloader* downloader)
{
    auto* status = dynamic_cast<IDownloadStatusSource*>(downloader);
    if (!status)
        return;
    const Task* task = FindTask(url);
    const DownloaderLink* link = task ? task->link.get() : nullptr;
    // The downloader calls back on this thread while it lives; its link outlives it.
    status->SetStatusChangedCallback([this, url, link] {
        if (m_destroying || !link || !link->IsLive())
            return;
        DownloaderCall call(m_downloaderCallDepth);
        RefreshRecord(url, link, -1);
    });
}

void DownloadManager::RefreshRecord(const QUrl& url, const DownloaderLink* from, double fraction)
{
    RecordBook::Entry* entry = nullptr;
    IDownloader* downloader = nullptr;
    if (from) {
        // Reports come only through live links, and a live link is its task's.
        entry = from->record;
        downloader = from->downloader;
        if (!entry || !downloader || entry->record.url != url)
            return;
    } else {
        entry = m_records->Find(url);
        if (!entry)
            return;
        const Task* task = FindTask(url);
        if (!task || !task->downloader) {
            entry->sizeStale = false; // nothing left to ask
            return;
        }
        downloader = task->downloader.get();
    }
    if (entry->record.isEnded()) {
        entry->sizeStale = false;
        return;
    }
    DownloadRecord& record = entry->record;
    const DownloadRecord::State before = record.state;
    const qint64 bytesBefore = record.bytesReceived;

    if (const auto* status = dynamic_cast<const IDownloadStatusSource*>(downloader)) {
        const IDownloadStatusSource::Status now = status->CurrentStatus();
        record.state = StateOf(now.phase, record.state);
        record.bytesReceived = now.bytesReceived;
        record.bytesTotal = now.bytesTotal;
        record.nextAttemptAt = now.phase == IDownloadStatusSource::Phase::WaitingToRetry ? now.nextAttemptAt : QDateTime();
        record.canPause = now.canPause;
    } else {
        // Only a fraction and the file's size are known; the total stays unknown. The size is
        // asked at most as often as a record goes out: the writer thread holds the lock it takes
        // while it writes.
        if (fraction >= 0)
            entry->sizeStale = true;
        if (entry->sizeStale && m_records->HasListeners()
            && (!entry->sizeClock.isValid() || entry->sizeClock.elapsed() >= RecordBook::kEmitIntervalMs)) {
            record.bytesReceived = downloader->GetDownloadedSize();
            entry->sizeClock.start();
            entry->sizeStale = false;
        }
        // A fraction of 0 while bytes arrive means the downloader does not know the total either.
        if (fraction >= 0)
            record.reportedFraction = fraction > 0 ? fraction : -1;
        if (entry->pausedByHost)
            record.state = DownloadRecord::Paused;
        else if (record.bytesReceived > 0 || record.reportedFraction > 0)
            record.state = DownloadRecord::Receiving;
        else
            record.state = DownloadRecord::Connecting;
        record.canPause = DownloaderCanPause(downloader);
    }
    if (const auto* resume = dynamic_cast<const IResumeStateSource*>(downloader)) {
        record.attempts = resume->Attempts();
        record.resumedFrom = resume->ResumedFrom();
    } else {
        record.attempts = record.state == DownloadRecord::Queued ? 0 : 1;
    }

    if (record.state != DownloadRecord::Receiving) {
        record.rate = 0;
        entry->sampleBytes = record.bytesReceived;
        entry->sampleClock.start();
    } else if (const qint64 ms = entry->sampleClock.elapsed(); ms >= RecordBook::kRateSampleMs) {
        const double instant = double(record.bytesReceived - entry->sampleBytes) * 1000.0 / double(ms);
        record.rate = record.rate <= 0 ? instant : 0.7 * record.rate + 0.3 * instant;
        entry->sampleBytes = record.bytesReceived;
        entry->sampleClock.start();
    }
    record.timeRemaining = record.rate > 0 && record.bytesTotal >= 0
                               ? qint64((record.bytesTotal - record.bytesReceived) / record.rate + 0.5)
                               : -1;

    const bool stateChanged = record.state != before;
    if (stateChanged || record.bytesReceived != bytesBefore || fraction >= 0)
        m_records->Changed(*entry, stateChanged);
}


void DownloadManager::Cancel(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    Task* task = FindTask(url);
    if (!task || !task->downloader)
        return;
    IDownloader* downloader = task->downloader.get();
    const RecordBook::Entry* entry = m_records->Find(url);
    const int id = entry ? entry->record.id : 0;
    // Letting a finished download's task go is no cancellation.
    const bool ended = entry && entry->record.isEnded();
    {
        DownloaderCall call(m_downloaderCallDepth);
        downloader->Cancel();
    }
    if (!ended)
        LOG_IF(INFO, InfoIsWritten()) << "Download canceled";
    // A slot run by the downloader's report may have removed or restarted the task meanwhile.
    const auto it = m_tasks.find(url);
    if (it == m_tasks.end() || it->second.downloader.get() != downloader)
        return;
    RemoveTask(it);
    // A downloader that did not report its cancellation from within Cancel never will to us (its
    // link is silent now), so the manager reports it: every cancellation ends with one report.
    RecordBook::Entry* current = m_records->Find(url);
    if (ended || !current || current->record.id != id || current->record.isEnded())
        return;
    const DownloadReason reason = MakeReason(DownloadReason::Category::Cancelled, "the download was cancelled");
    current->record.state = DownloadRecord::Cancelled;
    current->record.finishReason = reason;
    current->record.rate = 0;
    current->record.timeRemaining = -1;
    current->record.nextAttemptAt = QDateTime();
    current->sizeStale = false;
    m_finishReasons[url] = reason;
    m_records->Emit(*current);
    emit DownloadComplete(FinishCode::Cancelled, url, QString());
}

void DownloadManager::Pause(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    Task* task = FindTask(url);
    if (!task || !task->downloader)
        return;
    IDownloader* downloader = task->downloader.get();
    {
        DownloaderCall call(m_downloaderCallDepth);
        downloader->Pause();
    }
    LOG_IF(INFO, InfoIsWritten()) << "Download paused";
    task = FindTask(url);
    RecordBook::Entry* entry = m_records->Find(url);
    if (!task || task->downloader.get() != downloader || !entry)
        return;
    if (!dynamic_cast<IDownloadStatusSource*>(downloader) && DownloaderCanPause(downloader))
        entry->pausedByHost = true;
    RefreshRecord(url, task->link.get(), -1);
}

void DownloadManager::Resume(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    Task* task = FindTask(url);
    if (!task || !task->downloader)
        return;
    IDownloader* downloader = task->downloader.get();
    if (RecordBook::Entry* entry = m_records->Find(url))
        entry->pausedByHost = false;
    {
        DownloaderCall call(m_downloaderCallDepth);
        downloader->Resume();
    }
    LOG_IF(INFO, InfoIsWritten()) << "Download resumed";
    task = FindTask(url);
    if (task && task->downloader.get() == downloader)
        RefreshRecord(url, task->link.get(), -1);
}

bool DownloadManager::CanPause(const QUrl& url) const
{
    Q_ASSERT(QThread::currentThread() == thread());
    const auto it = m_tasks.find(url);
    const RecordBook::Entry* entry = m_records->Find(url);
    if (it == m_tasks.end() || !it->second.downloader || !entry || entry->record.isEnded())
        return false;
    return DownloaderCanPause(it->second.downloader.get());
}

bool DownloadManager::RequestPause(const QUrl& url)
{
    if (!CanPause(url))
        return false;
    Pause(url);
    return true;
}

DownloadRecord DownloadManager::Record(const QUrl& url) const
{
    Q_ASSERT(QThread::currentThread() == thread());
    const RecordBook::Entry* entry = m_records->Find(url);
    return entry ? RecordBook::Resolved(*entry, m_tasks) : DownloadRecord();
}

QList<DownloadRecord> DownloadManager::Records() const
{
    Q_ASSERT(QThread::currentThread() == thread());
    QList<DownloadRecord> records;
    for (const QUrl& url : m_records->Urls())
        records.append(Record(url));
    return records;
}

bool DownloadManager::Forget(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    const RecordBook::Entry* entry = m_records->Find(url);
    if (!entry || !entry->record.isEnded())
        return false;
    // A finished task waits for the host; its link, the one holder of the record, falls silent.
    RemoveTask(m_tasks.find(url));
    m_records->Erase(url);
    m_finishReasons.erase(url);
    emit RecordForgotten(url);
    return true;
}

int DownloadManager::ClearFinished()
{
    Q_ASSERT(QThread::currentThread() == thread());
    const std::vector<QUrl> urls = m_records->Urls(); // a slot may start or forget others
    int forgotten = 0;
    for (const QUrl& url : urls)
        forgotten += Forget(url) ? 1 : 0;
    return forgotten;
}

bool DownloadManager::IsBusy() const
{
    for (const auto& [url, task] : m_tasks) {
        if (task.cacheLock)
            return true;
    }
    return false;
}

void DownloadManager::SetAutoRemoveTemporaryFiles(bool autoRemove)
{
    DownloaderCall call(m_downloaderCallDepth);
    for (auto& [url, task] : m_tasks) {
        if (task.downloader)
            task.downloader->SetAutoRemoveTemporaryFiles(autoRemove);
    }
}

void DownloadManager::SetCache(const std::shared_ptr<Brenvik::Core::AbstractFileCache>& cache)
{
    m_cache = cache;
}

void DownloadManager::SetCustomCreateDownloader(const CreateDownloaderFunc& createDownloader)
{
    m_createDownloader = createDownloader;
}

void DownloadManager::SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& isFileNamesDiffersFunc)
{
    m_isFileNamesDiffersFunc = isFileNamesDiffersFunc;
    DownloaderCall call(m_downloaderCallDepth);
    for (auto& [url, task] : m_tasks) {
        if (task.downloader)
            task.downloader->SetIsFileNamesDiffersFunc(isFileNamesDiffersFunc);
    }
}

void DownloadManager::SetTransferEnvironment(const std::shared_ptr<TransferEnvironment>& environment)
{
    Q_ASSERT(QThread::currentThread() == thread());
    // Directories handed back to the one we leave would otherwise wait for its owners.
    if (m_environment && m_environment != environment)
        m_environment->RemoveFinishedDirectories();
    m_environment = environment;
}

std::shared_ptr<TransferEnvironment> DownloadManager::GetTransferEnvironment()
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!m_environment)
        m_environment = std::make_shared<TransferEnvironment>();
    return m_environment;
}

DownloadReason DownloadManager::FinishReason(const QUrl& url) const
{
    Q_ASSERT(QThread::currentThread() == thread());
    const auto it = m_finishReasons.find(url);
    return it == m_finishReasons.end() ? DownloadReason() : it->second;
}

void DownloadManager::Update(IDownloadObserver::Event event, const std::any& value)
{
    HandleReport(nullptr, event, value);
}

void DownloadManager::HandleReport(const DownloaderLink* from, IDownloadObserver::Event event, const std::any& value)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_destroying)
        return;
    DownloaderCall call(m_downloaderCallDepth);
    switch (event) {
    case ObserverEvent::Progress: {
        if (!CheckArgumentType<std::pair<QUrl, double>>(value, true))
            return;
        const auto& progress = std::any_cast<const std::pair<QUrl, double>&>(value);
        RefreshRecord(progress.first, from, progress.second);
        emit Progress(progress.second, progress.first);
        return;
    }
    case ObserverEvent::Finish: {
        if (!CheckArgumentType<std::pair<QUrl, IDownloader::Result>>(value, true))
            return;
        const auto& finish = std::any_cast<const std::pair<QUrl, IDownloader::Result>&>(value);
        const QUrl url = finish.first;
        const IDownloader::Result result = finish.second;
        ProcessFinish(result.code, result.filename, result.mtime, url, from);
        return;
    }
    }
    LOG(WARNING) << "Unknown event type" << static_cast<int>(event);
}

void DownloadManager::ProcessFinish(int code, QString filename, long long mtime, const QUrl& url,
                                    const DownloaderLink* from)
{
    Task* task = FindTask(url);
    if (!task || (from && task->link.get() != from))
        return; // no task, or not the one whose downloader reported
    // Stays alive to the end: RemoveTask only moves it to the pending list.
    const IDownloader* reporting = task->downloader.get();
    DownloadReason reason = ReasonOf(reporting, code);
    int finishCode = FinishCodeOf(code);
    bool cacheOwnsFile = code == ResultCode::NotModified;
    if (code != ResultCode::NotModified)
        LOG_IF(INFO, InfoIsWritten()) << "Download finished: file " << filename.toStdString() << ", code =" << code
                                      << ", mtime =" << mtime;

    if (code == ResultCode::Written) {
        if (m_cache && mtime != 0) {
            const std::string key = task->cacheKey;
            task->cacheLock.reset();
            if (m_cache->Put(key, Brenvik::ioPath(filename.toStdString()), static_cast<std::time_t>(mtime))) {
                const Brenvik::Core::AbstractFileCache::Entry entry = m_cache->Get(key);
                filename = QString::fromStdString(entry.path.utf8string());
                cacheOwnsFile = true;
                RemoveTask(m_tasks.find(url));
                // The cache took the file, so without its entry there is no file to offer.
                if (filename.isEmpty()) {
                    finishCode = FinishCode::FileFailure;
                    reason.category = DownloadReason::Category::FileError;
                    reason.message = QStringLiteral("the cache stored the file, but then gave no entry for it");
                    reason.path.clear();
                    reason.systemError.clear();
                }
            } else {
                reason.category = DownloadReason::Category::FileError;
                reason.message = QStringLiteral("the file was downloaded, but the cache did not store it");
                reason.path = filename;
                reason.systemError.clear();
            }
        }
    } else if (code == ResultCode::NotModified || code == ResultCode::NetworkFailure) {
        if (m_cache)
            RemoveTask(m_tasks.find(url));
    }

    RecordBook::Entry* entry = from ? from->record : m_records->Find(url);
    if (entry && finishCode == FinishCode::FileAvailable && !entry->destinationDir.isEmpty() && !filename.isEmpty()) {
        const QString placed = PlaceFile(filename, entry->destinationDir, cacheOwnsFile, reason);
        if (placed.isEmpty()) {
            finishCode = FinishCode::FileFailure;
        } else {
            filename = placed;
            // The file is the host's now; nothing of the task is needed any more.
            const auto it = m_tasks.find(url);
            if (it != m_tasks.end() && (!from || it->second.link.get() == from))
                RemoveTask(it);
        }
    }
    if (entry) {
        DownloadRecord& record = entry->record;
        if (const auto* resume = dynamic_cast<const IResumeStateSource*>(reporting)) {
            record.attempts = resume->Attempts();
            record.resumedFrom = resume->ResumedFrom();
        } else if (record.attempts == 0) {
            record.attempts = 1;
        }
        record.state = finishCode == FinishCode::FileAvailable ? DownloadRecord::Finished
                       : finishCode == FinishCode::Cancelled   ? DownloadRecord::Cancelled
                                                               : DownloadRecord::Failed;
        record.file = finishCode == FinishCode::FileAvailable ? filename : QString();
        record.fromCache = code == ResultCode::NotModified;
        record.serverModified = mtime != 0 && mtime != kNoLastModified
                                    ? QDateTime::fromSecsSinceEpoch(mtime, Qt::UTC)
                                    : QDateTime();
        if (record.state == DownloadRecord::Finished && !record.fromCache) {
            if (m_records->HasListeners()) {
                record.bytesReceived = QFileInfo(filename).size();
                record.bytesTotal = record.bytesReceived;
            } else {
                entry->sizeFromFile = true;
            }
        }
        record.finishReason = reason;
        record.rate = 0;
        record.timeRemaining = -1;
        record.nextAttemptAt = QDateTime();
        record.canPause = false;
        entry->sizeStale = false;
    }
    // Before the record goes out: a slot of RecordChanged may restart or forget the URL.
    m_finishReasons[url] = reason;
    if (entry)
        m_records->Emit(*entry);
    emit DownloadComplete(finishCode, url, filename);
}

void DownloadManager::RemoveTask(std::map<QUrl, Task>::iterator position)
{
    if (position == m_tasks.end())
        return;
    Task& task = position->second;
    if (task.link)
        task.link->Silence();
    m_pendingDownloaders.push_back(Retired{std::move(task.link), std::move(task.downloader)});
    m_tasks.erase(position);
    m_scheduler.Schedule();
}

void DownloadManager::RemovePendingDownloaders()
{
    // One at a time from the front, so a downloader added while another is destroyed goes as well.
    while (!m_pendingDownloaders.empty()) {
        Retired retired = std::move(m_pendingDownloaders.front());
        m_pendingDownloaders.pop_front();
        retired.downloader.reset(); // before its link
    }
}

} // namespace Brenvik::Util
