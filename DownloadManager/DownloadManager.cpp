#include "DownloadManager/DownloadManager.h"

#include "DownloadManager/CreateDefaultDownloader.h"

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

int FinishCode(int resultCode)
{
    switch (resultCode) {
    case 2:
        return 1;
    case 3:
        return 2;
    case 4:
        return 3;
    default:
        return 0;
    }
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

DownloadManager::DownloadManager(
    const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<Brenvik::App::ICustomizationManager>& customizationManager, QObject* parent)
    : QObject(parent),
      m_scheduler(this, &DownloadManager::RemovePendingDownloaders, 0),
      m_connectionChecker(connectionChecker),
      m_customizationManager(customizationManager)
{
}

DownloadManager::~DownloadManager()
{
    m_destroying = true;
    // Every downloader falls silent before any is destroyed.
    for (auto& [url, task] : m_tasks) {
        if (task.downloader)
            task.downloader->Abort();
    }
    // The members go in reverse order: the scheduler (a due call is dropped), the pending
    // downloaders, then the tasks with theirs.
}

DownloadManager::Task* DownloadManager::FindTask(const QUrl& url)
{
    const auto it = m_tasks.find(url);
    return it == m_tasks.end() ? nullptr : &it->second;
}

void DownloadManager::Retire(std::unique_ptr<IDownloader> downloader)
{
    if (!downloader)
        return;
    if (m_downloaderCallDepth == 0) {
        downloader.reset(); // no call into or from it is in progress
        return;
    }
    m_pendingDownloaders.push_back(std::move(downloader));
    m_scheduler.Schedule();
}

void DownloadManager::Download(const QUrl& url)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (VLOG_IS_ON(30))
        LOG(INFO) << "Download started: URL= " << LogUrl(url);

    QString cachedFile;
    std::time_t cachedTime = 0;

    {
        const auto it = m_tasks.find(url);
        if (it == m_tasks.end()) {
            m_tasks.emplace(url, Task());
        } else {
            Retire(std::move(it->second.downloader));
            it->second = Task();
        }
    }

    IDownloader* downloader = nullptr;
    QString userAgent;
    // From here on a callee or a slot may replace or cancel the URL; while this counts, our
    // downloader then goes to the pending list, stays alive and keeps its address, so comparing
    // it with the task's tells whether it is still the task's.
    std::optional<DownloaderCall> call;
    try {
        if (m_cache) {
            const std::string key = Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString());
            if (Task* task = FindTask(url))
                task->cacheKey = key;
            const Brenvik::Core::AbstractFileCache::Entry entry = m_cache->Get(key);
            if (entry.mtime != 0) {
                if (Task* task = FindTask(url))
                    task->cacheLock = entry.lock;
                cachedFile = QString::fromStdString(entry.path.utf8string());
                cachedTime = entry.mtime;
            }
        }

        std::unique_ptr<IDownloader> created = m_createDownloader
                                                   ? m_createDownloader(this, m_connectionChecker)
                                                   : CreateDefaultDownloader(this, m_connectionChecker);
        if (!created) {
            LOG(ERROR) << "The downloader factory returned no downloader for " << LogUrl(url);
            throw std::logic_error("DownloadManager: the downloader factory returned an empty pointer");
        }
        Task* task = FindTask(url);
        if (!task)
            throw std::out_of_range("invalid map<K, T> key");
        downloader = created.get();
        std::unique_ptr<IDownloader> replaced = std::exchange(task->downloader, std::move(created));
        Retire(std::move(replaced));
        call.emplace(m_downloaderCallDepth);

        downloader->SetIsFileNamesDiffersFunc(m_isFileNamesDiffersFunc);
        userAgent = QString::fromStdString(m_customizationManager->GetUserAgent().second);
    } catch (...) {
        call.reset(); // nothing of ours is on the stack any more
        // No task may stay behind without a started downloader.
        const auto it = m_tasks.find(url);
        if (it != m_tasks.end() && (!it->second.downloader || it->second.downloader.get() == downloader)) {
            std::unique_ptr<IDownloader> abandoned = std::move(it->second.downloader);
            m_tasks.erase(it);
            Retire(std::move(abandoned));
        }
        throw;
    }

    const Task* task = FindTask(url);
    if (!task)
        throw std::out_of_range("invalid map<K, T> key");
    if (task->downloader.get() != downloader)
        return; // a callee started this URL anew; that start stands

    emit Progress(0.0, url);
    emit StartDownloading(url, userAgent, cachedFile, cachedTime);
    task = FindTask(url);
    if (!task || task->downloader.get() != downloader)
        return;
    downloader->Download(url, userAgent, cachedFile, cachedTime);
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
    LOG(INFO) << "Download canceled";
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
    LOG(INFO) << "Download paused";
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
    LOG(INFO) << "Download resumed";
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

void DownloadManager::Update(IDownloadObserver::Event event, const std::any& value)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (m_destroying)
        return;
    DownloaderCall call(m_downloaderCallDepth);
    switch (event) {
    case IDownloadObserver::ProgressEvent: {
        if (!CheckArgumentType<std::pair<QUrl, double>>(value, true))
            return;
        const auto& progress = std::any_cast<const std::pair<QUrl, double>&>(value);
        emit Progress(progress.second, progress.first);
        return;
    }
    case IDownloadObserver::FinishEvent: {
        if (!CheckArgumentType<std::pair<QUrl, IDownloader::Result>>(value, true))
            return;
        const auto& finish = std::any_cast<const std::pair<QUrl, IDownloader::Result>&>(value);
        const QUrl url = finish.first;
        const IDownloader::Result result = finish.second;
        ProcessFinish(result.code, result.filename, result.mtime, url);
        return;
    }
    }
    LOG(WARNING) << "Unknown event type" << static_cast<int>(event);
}

void DownloadManager::ProcessFinish(int code, QString filename, long long mtime, const QUrl& url)
{
    Task* task = FindTask(url);
    if (!task)
        return;
    if (code != 1)
        LOG(INFO) << "Download finished: file " << filename.toStdString() << ", code =" << code
                  << ", mtime =" << mtime;

    if (code == 0) {
        if (m_cache && mtime != 0) {
            const std::string key = task->cacheKey;
            task->cacheLock.reset();
            if (m_cache->Put(key, Brenvik::ioPath(filename.toStdString()), static_cast<std::time_t>(mtime))) {
                const Brenvik::Core::AbstractFileCache::Entry entry = m_cache->Get(key);
                filename = QString::fromStdString(entry.path.utf8string());
                RemoveTask(m_tasks.find(url));
            }
        }
    } else if (code == 1 || code == 3) {
        if (m_cache)
            RemoveTask(m_tasks.find(url));
    }

    emit DownloadComplete(FinishCode(code), url, filename);
}

void DownloadManager::RemoveTask(std::map<QUrl, Task>::iterator position)
{
    if (position == m_tasks.end())
        return;
    m_pendingDownloaders.push_back(std::move(position->second.downloader));
    m_tasks.erase(position);
    m_scheduler.Schedule();
}

void DownloadManager::RemovePendingDownloaders()
{
    // One at a time from the front, so a downloader added while another is destroyed goes as well.
    while (!m_pendingDownloaders.empty()) {
        std::unique_ptr<IDownloader> downloader = std::move(m_pendingDownloaders.front());
        m_pendingDownloaders.pop_front();
        downloader.reset();
    }
}

} // namespace Brenvik::Util
