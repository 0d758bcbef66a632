#include "DownloadManager/DownloadManager.h"

#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/IDownloadReasonSource.h"
#include "DownloadManager/InfoLog.h"

#include <QMetaType>
#include <QThread>

#include <glog/logging.h>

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
      m_connectionChecker(connectionChecker), m_customizationManager(customizationManager)
{
    RegisterMetaTypes();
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
    Q_ASSERT(QThread::currentThread() == thread());
    if (VLOG_IS_ON(30))
        LOG_IF(INFO, InfoIsWritten()) << "Download started: URL= " << LogUrl(url);

    m_finishReasons.erase(url);
    ResetTask(url);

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
}

void DownloadManager::Cancel(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    Task* task = FindTask(url);
    if (!task || !task->downloader)
        return;
    IDownloader* downloader = task->downloader.get();
    {
        DownloaderCall call(m_downloaderCallDepth);
        downloader->Cancel();
    }
    LOG_IF(INFO, InfoIsWritten()) << "Download canceled";
    // A slot run by the downloader's report may have removed or restarted the task meanwhile.
    const auto it = m_tasks.find(url);
    if (it != m_tasks.end() && it->second.downloader.get() == downloader)
        RemoveTask(it);
}

void DownloadManager::Pause(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    Task* task = FindTask(url);
    if (!task || !task->downloader)
        return;
    {
        DownloaderCall call(m_downloaderCallDepth);
        task->downloader->Pause();
    }
    LOG_IF(INFO, InfoIsWritten()) << "Download paused";
}

void DownloadManager::Resume(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    Task* task = FindTask(url);
    if (!task || !task->downloader)
        return;
    {
        DownloaderCall call(m_downloaderCallDepth);
        task->downloader->Resume();
    }
    LOG_IF(INFO, InfoIsWritten()) << "Download resumed";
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
    DownloadReason reason = ReasonOf(task->downloader.get(), code);
    int finishCode = FinishCodeOf(code);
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

    m_finishReasons[url] = reason;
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
