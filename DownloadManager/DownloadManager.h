#pragma once

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/DownloadRecord.h"
#include "DownloadManager/Export.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"
#include "DownloadManager/Scheduler.h"
#include "DownloadManager/TransferEnvironment.h"
#include "host/AbstractFileCache.h"
#include "host/ICustomizationManager.h"
#include "host/IInternetConnectionChecker.h"
#include "host/ioPath.h"

#include <QList>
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

class RateLimiter;

// Downloads files by URL for a Qt application: one task and one downloader per URL, reported through
// three signals. Lives on the thread that created it, which must run a Qt event loop; every public
// operation, every downloader report and every signal belongs to that thread, so no member is locked.
//
// Receivers on other threads. The signals are emitted on the manager's thread and reach a receiver
// on another thread queued. StartDownloading carries a std::time_t, which Qt 5 can queue only under
// a registered name; the manager registers "std::time_t" (and DownloadReason) when it is
// constructed, so hosts need not. A host that must also run with older builds of this library adds
// this line before connecting; registering the name twice is harmless:
//
//     qRegisterMetaType<std::time_t>("std::time_t");
//
// Logging. The library writes its lines through glog, into the process's one glog state, so the
// host's glog settings are the library's (the host links glog to change them):
//   - Until the host calls google::InitGoogleLogging(argv[0]), the library writes no INFO line,
//     since glog would put it on the host's stderr. A warning or an error still goes there, after
//     glog's "Logging before InitGoogleLogging() is written to STDERR". After it, lines go to glog's
//     log files (FLAGS_log_dir, else the temporary directory) and ERROR lines to stderr as well.
//   - InstallQtLogBridge() (LogBridge.h) sends the library's lines to Qt's logging instead.
//   - FLAGS_minloglevel = google::GLOG_WARNING drops the INFO lines (download started, finished,
//     cancelled, paused, resumed); google::GLOG_FATAL silences the library entirely.
//   - FLAGS_v = 30 adds the "Download started: URL= " line of every download.
//   - google::AddLogSink(&sink) hands every line at or above FLAGS_minloglevel to the host's own
//     log. For the sink alone, after InitGoogleLogging set FLAGS_stderrthreshold = google::GLOG_FATAL
//     and call google::SetLogDestination(severity, "") for every severity.
// No line carries a password.
class BRENVIK_DM_EXPORT DownloadManager : public QObject, public IDownloadObserver {
    Q_OBJECT

public:
    using IsFileNamesDiffersFunc = IDownloader::IsFileNamesDiffersFunc;
    using CreateDownloaderFunc = Brenvik::Util::CreateDownloaderFunc;

private:
    class DownloaderLink;

public:
    // The manager's record of one URL.
    struct Task {
        Task();
        Task(Task&& other) noexcept;
        Task& operator=(Task&& other) noexcept;
        ~Task(); // the downloader goes before the link it reports through

        std::string cacheKey;                    // MakeCacheKey of the URL; empty without a cache
        std::unique_ptr<IDownloader> downloader; // never empty once Download has returned
        std::shared_ptr<void> cacheLock;         // the cache entry's lock while the task runs
        std::unique_ptr<DownloaderLink> link;    // the observer `downloader` was given; outlives it
    };

    DownloadManager(const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                    const std::shared_ptr<Brenvik::App::ICustomizationManager>& customizationManager,
                    QObject* parent = nullptr);
    ~DownloadManager() override;

    // Either service may be null: the manager then uses its own, a checker that asks the platform's
    // network information (Qt 6, where a backend exists; else it always answers connected) and the
    // library's own user agent.
    Q_INVOKABLE void Download(const QUrl& url);
    // The same (a name of its own, so that &DownloadManager::Download stays unambiguous); once the
    // download has made its file available, the manager moves it into
    // `destinationDir` (created when missing) under a safe name, beside any file of the same name
    // rather than over it ("name (1).ext"), and lets the task go. A file that came from the cache is
    // copied instead. DownloadComplete and the record name the placed file; a placement that fails
    // reports FileFailure with a FileError reason.
    Q_INVOKABLE void DownloadTo(const QUrl& url, const QString& destinationDir);
    // Ends the download: its record goes to Cancelled and DownloadComplete(Cancelled) is emitted
    // once, whether the downloader reports its cancellation or not. On a download that has already
    // finished it only lets the task go: no report, no log line.
    Q_INVOKABLE void Cancel(const QUrl& url);
    Q_INVOKABLE void Pause(const QUrl& url);
    Q_INVOKABLE void Resume(const QUrl& url);
    // Whether Pause would stop the running download of `url` (the resumable downloader can; the
    // default one cannot).
    Q_INVOKABLE bool CanPause(const QUrl& url) const;
    // Pause when the download can pause and return true; otherwise do nothing and return false.
    Q_INVOKABLE bool RequestPause(const QUrl& url);
    // The record of the last download of `url`, kept after it ended until Forget; id 0 when there
    // is none.
    Q_INVOKABLE Brenvik::Util::DownloadRecord Record(const QUrl& url) const;
    // Every record, in the order their URLs were first downloaded.
    QList<DownloadRecord> Records() const;
    // Drops the record of `url` once its download has ended (finished, failed or cancelled), with
    // its FinishReason, and emits RecordForgotten; a later Download(url) starts a new record. A
    // task still waiting for the host goes too, silently, as with Cancel on a finished download: a
    // file still in the download's temporary directory goes with it, a placed or cached one stays.
    // False, doing nothing, for a download that runs or a URL without a record.
    Q_INVOKABLE bool Forget(const QUrl& url);
    // Forgets every download that has ended; how many.
    Q_INVOKABLE int ClearFinished();
    // True while any task holds a lock on a cache entry.
    bool IsBusy() const;

    // Why the last finished download of `url` ended as it did: a category, the HTTP status and a
    // line for people (see DownloadReason). The manager records it while it handles the
    // downloader's finish report, just before DownloadComplete, so a slot connected to
    // DownloadComplete reads the reason of the very download it is told about:
    //
    //     connect(manager, &DownloadManager::DownloadComplete, this,
    //             [manager](int finishCode, const QUrl& url, const QString& filename) {
    //                 if (finishCode != FinishCode::FileAvailable)
    //                     qWarning() << url << manager->FinishReason(url).message;
    //             });
    //
    // The record stays until Download(url) starts that URL again, which clears it: a queued slot
    // reads it too, unless the URL was restarted before the slot ran, and a slot that restarts the
    // URL reads it first. A downloader that does not implement IDownloadReasonSource gives
    // Category::Unknown ("the downloader gave no reason"), except that a file made available gives
    // None (NotModified for a 304) and a cancellation Cancelled. Where the manager itself changes
    // the outcome (the cache refused to store the new file), its own reason, FileError, is given.
    // A URL with no finished download since its last start gives Category::Unknown with an empty
    // message. One record is kept per URL. Call it on the manager's thread only: a receiver on
    // another thread reads it in a slot connected with Qt::DirectConnection (which runs on the
    // manager's thread) and passes the DownloadReason on; the type is registered for queued use.
    DownloadReason FinishReason(const QUrl& url) const;

    void SetAutoRemoveTemporaryFiles(bool autoRemove);
    void SetCache(const std::shared_ptr<Brenvik::Core::AbstractFileCache>& cache);
    // The factory is handed, as `observer`, an observer made for that one downloader, never the
    // manager itself; the downloader reports through it alone. A decorating downloader gives the
    // downloader it wraps an observer of its own, forwards the reports, and implements
    // IDownloadReasonSource by asking the wrapped one, or its finishes have Unknown reasons.
    void SetCustomCreateDownloader(const CreateDownloaderFunc& createDownloader);
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& isFileNamesDiffersFunc);
    // The most all of this manager's downloads together read per second, on top of each one's own
    // limit; 0 (the default): no limit. Takes effect at once, also for downloads that run. Held
    // to it are the library's downloaders (CreateDefaultDownloader, CreateResumableDownloader),
    // also when a host's factory makes them, but not a host's own downloader, nor one it wraps
    // unless the wrapper passes the limiter on (ISharedRateLimitUser).
    void SetRateLimit(qint64 bytesPerSecond);
    qint64 RateLimit() const;

    // What the downloads of the default factory share (see TransferEnvironment). Without a call the
    // manager makes one of its own on its thread when it first needs one; a host passes one to
    // share it between managers of the same thread. Affects downloads started later; an empty
    // pointer brings back one of the manager's own. The getter makes the manager's own when there
    // is none yet, so that a custom factory can pass it to CreateDefaultDownloader or
    // CreateResumableDownloader. Destroying the manager removes the directories of its downloads
    // (unless auto-remove is off) whatever else still uses the environment.
    void SetTransferEnvironment(const std::shared_ptr<TransferEnvironment>& environment);
    std::shared_ptr<TransferEnvironment> GetTransferEnvironment();

    // Reports that reach the manager itself carry no downloader identity and are matched to a task
    // by URL alone. The manager gives each downloader an observer of its own instead, so that the
    // reports of a downloader that left its task reach nobody.
    void Update(IDownloadObserver::Event event, const std::any& value) override;

signals:
    // finishCode, a FinishCode (DownloadCodes.h): FileAvailable, the file is under `filename`;
    // Cancelled; NetworkFailure; FileFailure. FinishReason(url) tells why.
    void DownloadComplete(int finishCode, const QUrl& url, const QString& filename);
    void Progress(double percentage, const QUrl& url);
    void StartDownloading(const QUrl& url, const QString& userAgent, const QString& cachedFile, std::time_t cachedTime);
    // The record of a download changed. A change of state is emitted at once (the end of a download
    // just before DownloadComplete); bytes and rate at most four times a second per download.
    void RecordChanged(const Brenvik::Util::DownloadRecord& record);
    // Forget dropped the record of `url`.
    void RecordForgotten(const QUrl& url);

private:
    class DownloaderCall;
    class RecordBook;
    struct Retired;
    struct StartValues;

    // `from`: the link of the downloader that reported; null for a report made to the manager itself.
    void HandleReport(const DownloaderLink* from, IDownloadObserver::Event event, const std::any& value);
    void ProcessFinish(int code, QString filename, long long mtime, const QUrl& url, const DownloaderLink* from);
    void RemoveTask(std::map<QUrl, Task>::iterator position);
    void RemovePendingDownloaders();

    void Start(const QUrl& url, const QString& destinationDir);
    // Brings the record of `url` up to date from its downloader and emits it when due.
    void RefreshRecord(const QUrl& url, const DownloaderLink* from, double fraction);
    void WatchStatus(const QUrl& url, IDownloader* downloader);

    Task* FindTask(const QUrl& url);
    void ResetTask(const QUrl& url);
    void LookUpCache(const QUrl& url, StartValues& start);
    IDownloader* InstallDownloader(const QUrl& url);
    void AbandonStart(const QUrl& url, const IDownloader* downloader);
    void Announce(const QUrl& url, IDownloader* downloader, const StartValues& start);
    // Silences the link, then destroys the downloader, or hands both to the pending list while a
    // call into or from a downloader is on the stack (it may be that one).
    void Retire(std::unique_ptr<DownloaderLink> link, std::unique_ptr<IDownloader> downloader);

    std::shared_ptr<Brenvik::Core::AbstractFileCache> m_cache;
    IsFileNamesDiffersFunc m_isFileNamesDiffersFunc;
    CreateDownloaderFunc m_createDownloader;
    std::map<QUrl, Task> m_tasks;
    std::list<Retired> m_pendingDownloaders; // ended tasks' downloaders
    Scheduler<DownloadManager> m_scheduler;  // runs RemovePendingDownloaders
    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_connectionChecker;
    std::shared_ptr<Brenvik::App::ICustomizationManager> m_customizationManager;
    int m_downloaderCallDepth = 0;                  // calls into or from downloaders now on the stack
    bool m_destroying = false;                      // reports that still arrive during destruction are dropped
    std::map<QUrl, DownloadReason> m_finishReasons; // last finish of each URL; cleared by its restart
    std::shared_ptr<TransferEnvironment> m_environment; // shared with its downloaders; lives on this thread
    std::unique_ptr<RecordBook> m_records;          // one record per URL, kept after its task ends
    // Shared with every downloader of the library the manager made; thread-safe itself.
    std::shared_ptr<RateLimiter> m_rateLimiter;
};

} // namespace Brenvik::Util
