#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloadReasonSource.h"
#include "DownloadManager/IDownloadStatusSource.h"
#include "DownloadManager/IDownloader.h"
#include "DownloadManager/IResumeStateSource.h"
#include "DownloadManager/IServerFileNameSource.h"
#include "DownloadManager/ISharedRateLimitUser.h"
#include "host/IInternetConnectionChecker.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <any>
#include <functional>
#include <memory>
#include <vector>

namespace Brenvik::Util {

class DirectoryRemovalQueue;
class DirectorySource;
class TransferThread;
class TransferThreadSet;

// A downloader that runs another one (a DownloaderQt or a ResumableDownloaderQt) on a transfer
// thread, so that a reply's bytes go from Qt's network thread to the writer's without passing
// through the manager's thread, which sees only progress (at most about ten reports a second) and
// the finish. The thread is chosen, and the inner made there, when the URL is known (Download; a
// Pause, Resume or Cancel before it takes the least busy thread); what is set before that reaches
// the inner first, in the order set.
//
// Threads and owners: this object is owned by the manager and lives on the manager's thread, where
// every member but GetDownloadedSize (any thread) is called and where every report reaches the
// observer, always from the event loop, never inside a call into this object. The inner downloader,
// its relay, its network managers, replies and timers are made, used and destroyed on the transfer
// thread; its writer stays on a writer thread. Calls go over as queued calls in the order made;
// Abort and the destructor wait for the transfer thread, after which nothing of the inner reaches
// this object or the observer. The host's connection checker is asked here, on the manager's
// thread, at the interval it gives; the inner reads the latest answer. The host's directories are
// made here before the download goes over and destroyed here (through the environment's removal
// queue) after the inner is gone. The file-name comparison function is called on the transfer
// thread; so is the shared rate limiter, which locks itself.
class TransferThreadDownloader : public QObject,
                                 public IDownloader,
                                 public IDownloadReasonSource,
                                 public IDownloadStatusSource,
                                 public IServerFileNameSource,
                                 public ISharedRateLimitUser {
    Q_OBJECT

public:
    // Makes the inner downloader; called on the transfer thread. `observer` and `checker` are the
    // relay's; `directories` must serve the inner's directories.
    using MakeInnerFunc = std::function<std::unique_ptr<IDownloader>(
        IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& checker,
        TransferThread& thread, const std::shared_ptr<DirectorySource>& directories)>;
    // How many directories a download with this cached copy may ask for.
    using DirectoriesFunc = std::function<int(const QString& cachedFile)>;

    TransferThreadDownloader(IDownloadObserver* observer,
                             std::shared_ptr<Brenvik::App::IInternetConnectionChecker> connectionChecker,
                             std::shared_ptr<TransferThreadSet> threads,
                             std::shared_ptr<DirectoryRemovalQueue> removals, MakeInnerFunc makeInner,
                             DirectoriesFunc directoriesFor);
    ~TransferThreadDownloader() override;

    qint64 GetDownloadedSize() override;
    void SetAutoRemoveTemporaryFiles(bool autoRemove) override;
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func) override;
    void Pause() override;
    void Resume() override;
    void Cancel() override;
    void Abort() override;
    void Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                  std::time_t cachedTime) override;

    // As the inner answered when it sent the report being handled (the finish, for the reason).
    DownloadReason FinishReason() const override { return m_state.reason; }
    // As of the latest report or phase change that reached this thread.
    Status CurrentStatus() const override { return m_state.status; }
    // Called on this object's thread, after a phase change of the inner has reached it.
    void SetStatusChangedCallback(std::function<void()> changed) override { m_statusChanged = std::move(changed); }
    // As of the latest report that reached this thread.
    QString ServerGivenFileName() const override { return m_state.serverFileName; }
    // Handed to the inner, which takes from it on the transfer thread.
    void ShareRateLimiter(std::shared_ptr<RateLimiter> shared) override;

    // What the inner answers, taken on the transfer thread with each report and phase change.
    struct Snapshot {
        DownloadReason reason;
        int attempts = 0;
        qint64 resumedFrom = 0;
        QString resumeValidator;
        QString serverFileName;
        Status status;
    };

    // Called on this object's thread by the relay's queued reports.
    void DeliverReport(IDownloadObserver::Event event, const std::any& value, const Snapshot& snapshot);
    void DeliverFinish(const std::any& value, const Snapshot& snapshot);
    void DeliverStatus(const Snapshot& snapshot, bool notify);

protected:
    Snapshot m_state; // of the latest report or phase change delivered

private:
    struct Remote;
    class ConnectionState;
    class LentDirectories;

    // Chooses the thread for `url` (empty: the least busy) and makes the inner there, once.
    void Start(const QUrl& url);
    // Calls `call` with the inner on the transfer thread, after the calls made before it; before
    // Start, it waits for Start.
    void Forward(std::function<void(IDownloader&)> call);
    // Runs `call` on the transfer thread after the calls posted before it.
    void Post(std::function<void()> call);
    // The same, waiting for it to have run.
    void RunThere(std::function<void()> call);
    void OnConnectionCheck();

    IDownloadObserver* m_observer; // not owned; may be null
    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_connectionChecker; // the host's; asked here only
    std::shared_ptr<TransferThreadSet> m_threads;      // the environment's; lives on this thread
    std::shared_ptr<TransferThread> m_thread;          // chosen by Start; null before
    std::shared_ptr<DirectoryRemovalQueue> m_removals; // the environment's; lives on this thread
    MakeInnerFunc m_makeInner;                         // until Start
    std::vector<std::function<void(IDownloader&)>> m_beforeStart; // calls made before Start, in order
    DirectoriesFunc m_directoriesFor;
    std::shared_ptr<ConnectionState> m_connection;  // written here, read on the transfer thread (atomics)
    std::shared_ptr<LentDirectories> m_directories; // shared with the inner; locks itself
    std::unique_ptr<Remote> m_remote;               // its members live on the transfer thread
    std::unique_ptr<QObject> m_receiver;            // here; the relay's reports are queued to it
    QTimer m_checkTimer;                            // here: the connection check
    bool m_autoRemove = true;
    bool m_silenced = false; // Abort: nothing more reaches the observer
    std::function<void()> m_statusChanged;
};

// The same, for an inner downloader that resumes: also answers as an IResumeStateSource.
class ResumableTransferThreadDownloader : public TransferThreadDownloader, public IResumeStateSource {
    Q_OBJECT

public:
    using TransferThreadDownloader::TransferThreadDownloader;
    int Attempts() const override { return m_state.attempts; }
    qint64 ResumedFrom() const override { return m_state.resumedFrom; }
    QString ResumeValidator() const override { return m_state.resumeValidator; }
};

} // namespace Brenvik::Util
