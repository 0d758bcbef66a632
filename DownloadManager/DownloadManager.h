#pragma once

#include "DownloadManager/Export.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"
#include "DownloadManager/Scheduler.h"
#include "host/AbstractFileCache.h"
#include "host/ICustomizationManager.h"
#include "host/IInternetConnectionChecker.h"
#include "host/ioPath.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <any>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace Brenvik::Util {

// Downloads files by URL for a Qt application: one task and one downloader per URL, reported through
// three signals. Lives on the thread that created it, which must run a Qt event loop; every public
// operation, every downloader report and every signal belongs to that thread, so no member is locked.
class BRENVIK_DM_EXPORT DownloadManager : public QObject, public IDownloadObserver {
    Q_OBJECT

public:
    using IsFileNamesDiffersFunc = IDownloader::IsFileNamesDiffersFunc;
    using CreateDownloaderFunc = Brenvik::Util::CreateDownloaderFunc;

    // The manager's record of one URL.
    struct Task {
        std::string cacheKey;                   // MakeCacheKey of the URL; empty without a cache
        std::unique_ptr<IDownloader> downloader; // never empty once Download has returned
        std::shared_ptr<void> cacheLock;        // the cache entry's lock while the task runs
    };

    DownloadManager(const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                    const std::shared_ptr<Brenvik::App::ICustomizationManager>& customizationManager,
                    QObject* parent = nullptr);
    ~DownloadManager() override;

    void Download(const QUrl& url);
    void Cancel(const QUrl& url);
    void Pause(const QUrl& url);
    void Resume(const QUrl& url);
    // True while any task holds a lock on a cache entry.
    bool IsBusy() const;

    void SetAutoRemoveTemporaryFiles(bool autoRemove);
    void SetCache(const std::shared_ptr<Brenvik::Core::AbstractFileCache>& cache);
    void SetCustomCreateDownloader(const CreateDownloaderFunc& createDownloader);
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& isFileNamesDiffersFunc);

    void Update(IDownloadObserver::Event event, const std::any& value) override;

signals:
    // finishCode: 0 the file is available under `filename`, 1 cancelled, 2 network failure,
    // 3 file failure.
    void DownloadComplete(int finishCode, const QUrl& url, const QString& filename);
    void Progress(double percentage, const QUrl& url);
    void StartDownloading(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                          std::time_t cachedTime);

private:
    void ProcessFinish(int code, QString filename, long long mtime, const QUrl& url);
    void RemoveTask(std::map<QUrl, Task>::iterator position);
    void RemovePendingDownloaders();

    class DownloaderCall;
    Task* FindTask(const QUrl& url);
    // Destroys a downloader taken out of its task, or hands it to the pending list while a call
    // into or from a downloader is on the stack (it may be that one).
    void Retire(std::unique_ptr<IDownloader> downloader);

    std::shared_ptr<Brenvik::Core::AbstractFileCache> m_cache;
    IsFileNamesDiffersFunc m_isFileNamesDiffersFunc;
    CreateDownloaderFunc m_createDownloader;
    std::map<QUrl, Task> m_tasks;
    std::list<std::unique_ptr<IDownloader>> m_pendingDownloaders; // ended tasks' downloaders
    Scheduler<DownloadManager> m_scheduler;                       // runs RemovePendingDownloaders
    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_connectionChecker;
    std::shared_ptr<Brenvik::App::ICustomizationManager> m_customizationManager;
    int m_downloaderCallDepth = 0; // calls into or from downloaders now on the stack
    bool m_destroying = false;     // reports that still arrive during destruction are dropped
};

} // namespace Brenvik::Util
