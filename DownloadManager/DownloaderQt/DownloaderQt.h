#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/DownloadSettings.h"
#include "DownloadManager/Engine/DirectorySource.h"
#include "DownloadManager/Engine/DownloadAttempt.h"
#include "DownloadManager/Engine/DownloaderParts.h"
#include "DownloadManager/Engine/DownloadOutcome.h"
#include "DownloadManager/Engine/DownloaderNetwork.h"
#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/Environment/WriterThread.h"
#include "DownloadManager/Environment/WriterThreadPool.h"
#include "DownloadManager/ISharedRateLimitUser.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/RequestPlan.h"
#include "DownloadManager/Engine/ResumePolicy.h"
#include "DownloadManager/ExtraRequestHeaders.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloadReasonSource.h"
#include "DownloadManager/IDownloadStatusSource.h"
#include "DownloadManager/IDownloader.h"
#include "DownloadManager/IServerFileNameSource.h"
#include "host/IInternetConnectionChecker.h"
#include "host/TemporaryDir.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace Brenvik::Util {

// The library's downloader: one HTTP GET streamed into a file of a fresh temporary directory.
// Owned by the download manager; lives on the thread that created it, where every member but
// GetDownloadedSize, Cancel and Abort (any thread) must be called and where all reply and timer
// handlers run. Its
// writer lives on a writer thread of its own or one it shares with other downloads; the body reaches it
// through the channel of m_parts.
class DownloaderQt : public QObject,
                     public IDownloader,
                     public IDownloadReasonSource,
                     public IDownloadStatusSource,
                     public IServerFileNameSource,
                     public ISharedRateLimitUser {
    Q_OBJECT

public:
    DownloaderQt(IDownloadObserver* observer,
                 const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker, QObject* parent);
    // The same, with the writer on a thread of `writerThreads`, shared with other downloads,
    // instead of one started and joined for this downloader alone. The directory of a download is
    // then removed on that thread after the downloader is gone; the pool's end waits for it.
    DownloaderQt(IDownloadObserver* observer,
                 const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                 std::shared_ptr<WriterThreadPool> writerThreads, QObject* parent);
    ~DownloaderQt() override;

    // Headers sent with every request after this call, beside the downloader's own.
    void SetExtraRequestHeaders(const ExtraRequestHeaders& headers) { m_extraHeaders = headers; }
    // Requests without user info go through a manager leased from `pool` instead of one of this
    // downloader's own. Call before the first Download.
    void UseNetworkManagerPool(std::shared_ptr<NetworkManagerPool> pool) { m_parts->network.UsePool(std::move(pool)); }
    // This download's own rate limit in bytes per second, also while it runs; 0: none.
    void SetRateLimit(qint64 bytesPerSecond) { m_parts->channel->Allowance().SetRate(bytesPerSecond); }
    // The limit shared with the other downloads of a manager; null: none.
    void ShareRateLimiter(std::shared_ptr<RateLimiter> shared) override
    {
        m_parts->channel->Allowance().Share(std::move(shared));
    }
    // The digest the next Download's file must have ("sha256=HEX"; see DownloadSettings); empty:
    // none. Unusable text fails that download at its start.
    void SetExpectedDigest(const QString& digest) { m_expectedDigest = digest; }
    // Names the file as the server does (see DownloadSettings::useServerFileName).
    void SetUseServerFileName(bool use) { m_useServerFileName = use; }
    // All three at once.
    void ApplySettings(const DownloadSettings& settings);
    // Download directories come from `source` and go back to it, instead of being made and
    // destroyed on this downloader's thread. Call before the first Download.
    void UseDirectorySource(std::shared_ptr<DirectorySource> source) { m_parts->directories = std::move(source); }

    qint64 GetDownloadedSize() override;
    void SetAutoRemoveTemporaryFiles(bool autoRemove) override;
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func) override;
    void Pause() override;
    void Resume() override;
    void Cancel() override;
    void Abort() override;
    void Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                  std::time_t cachedTime) override;

    // The reason of the latest finish report, valid while the observer handles it.
    DownloadReason FinishReason() const override;
    QString ServerGivenFileName() const override { return m_serverFileName; }

    Status CurrentStatus() const override;
    void SetStatusChangedCallback(std::function<void()> changed) override { m_statusChanged = std::move(changed); }
    // Fails a request that has no answer after `connectMs`, or an answer whose body brings no byte
    // for `stallMs`, with code 3; 0 turns either off (the default). Applies to later requests.
    void SetTimeouts(int connectMs, int stallMs);

signals:
    // All emitted on this object's thread.
    // Direct to the running reply's abort, which finishes the reply before this returns.
    void CancelReply();
    // Queued to the writer's thread, which runs Write and Close in the order of emission.
    void WriteData(const QByteArray& data);
    void DataFinished();

private slots:
    // Called by the attempt's end, with m_ended holding it, on this object's thread: the no-retry
    // policy decides what follows.
    void DownloadFinished();
    // Called by the attempt once bytes of the answer went to the file.
    void WriteChunck();
    // Called directly by the reply's progress handler; also invokable for a test.
    void Progress(qlonglong bytesReceived, qlonglong bytesTotal, const QUrl& url);
    // Called by the writer-finished handler (see OnWriterFinished) and by a start that fails.
    void NotifyFinished(int code, const QUrl& url);

private:
    friend class DownloaderQtTestPeer; // tests hold the writer thread back to show the memory bound

    // Starts the writer's thread and tells whether it runs: a process at its thread limit gets
    // none. Replaceable so that a test can refuse the start; set only while no downloader exists.
    using StartThreadFunc = WriterThreadPool::StartFunc;
    static StartThreadFunc s_startWriterThread;

    // Called by the attempt once a hop to `url` is allowed, before its request goes out.
    void OnRedirected(const QUrl& url);
    // One attempt: the task's first request, or the full fetch after a 304 whose file names differ.
    void StartDownload(const QUrl& url, const QString& userAgent, const QString& cachedFile, std::time_t cachedTime);
    bool OpenOutput(const QUrl& url);
    // Called by the attempt for each request it sends.
    void OnSent(QNetworkReply& reply);
    void FinishFailed(const QUrl& url, const QString& error, const DownloadReason& reason, const QString& fileName);
    void FinishWritten(const AttemptResult& result);
    // Enters Closing and closes the file at the end of a reply, so that exactly one finish report follows.
    void CloseOutput();
    void FinishNotModified(const AttemptResult& result);
    // The unconditional fetch after a 304 whose file names differ, through Releasing.
    void Refetch(const AttemptResult& result);
    // Called via QueuedConnection from the writer's thread (its Write, or the queued Close after the
    // end of data), and directly on this thread when a handler here closed the file itself. The
    // close's own Finished(0) in Closing is the end; any other brings a report while the state holds.
    void OnWriterFinished(int code);
    // Called via QueuedConnection on this thread, after the reply's own signals.
    void OnReplyError(QNetworkReply* reply);
    // The headers of the answer the file is made of: its body goes to the file, named after them.
    IDownloadAttempt::Verdict OnAnswer(const AttemptResult& answer);
    void TakeServerFileName(const QString& name);
    // The connection checker sees no network: the download is reported failed, its reply goes on.
    void OnConnectionLost();
    // Where the download stands: one value, changed only through Enter.
    enum class State {
        Idle,       // Download not called yet
        Connecting, // a request is out; no byte of its answer went to the file
        Receiving,  // the answer's body goes to the file
        Reported,   // a finish went out (no connection, a failed write) while the reply goes on
        Canceling,  // Cancel stopped the reply; its end reports code 2
        Releasing,  // the 304's empty file is let go before the refetch; its close reports nothing
        Closing,    // the reply ended: the file closes, then the finish report
        Done,       // the finish report was sent, or Abort came: nothing more is reported
    };
    // The one place m_state changes: logs the transition and tells the status callback of a new phase.
    void Enter(State to);
    static const char* StateName(State state);
    Phase PhaseOf(State state) const;
    // A reply is out whose end has not been handled: Cancel stops it.
    bool IsRunning() const;
    // The end of the download: Done, then the finish report with `code` raised into the result.
    void End(int code);
    // Every assignment of m_result goes through here, so the result and its reason stay together.
    void Record(const DownloadOutcome& outcome);

    // The network and its replies, the writer on its thread and the channel that feeds it, the
    // attempt, the directory: made by the constructor, let go first by the destructor.
    std::unique_ptr<DownloaderParts> m_parts;
    QString m_cachedFile;
    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_connectionChecker;
    bool m_autoRemoveTemporaryFiles = true;
    IDownloadObserver* m_observer; // not owned; may be null
    IDownloader::Result m_result;
    IsFileNamesDiffersFunc m_isFileNamesDiffersFunc;

    // The rest lives and is used on this object's thread only; Cancel and Abort called on another
    // thread post themselves here, so m_state needs no lock and changes in order with the reply's signals.
    State m_state = State::Idle;
    Phase m_phase = Phase::Idle; // PhaseOf the states entered; the status callback hears its changes
    DownloadReason m_reason;                      // why m_result is what it is
    DownloadReason m_reasonOfRaise;               // the reason of the code the next NotifyFinished brings
    QUrl m_requestUrl;                            // the URL the task was started with; every report carries it
    DownloadHistory m_history;                    // for the policy: whether the 304 refetch was made
    ExtraRequestHeaders m_extraHeaders;           // the host's; never one the downloader sets itself
    RequestPlan m_spec;                           // what every request of the current attempt carries
    AttemptResult m_ended;                        // the end of the attempt that DownloadFinished handles
    qint64 m_total = -1; // the running answer's announced length
    std::function<void()> m_statusChanged;
    QString m_expectedDigest;      // as the host gave it; parsed at each Download
    bool m_useServerFileName = false;
    QString m_serverFileName;      // the name the answer's headers chose, when m_useServerFileName
};

} // namespace Brenvik::Util
