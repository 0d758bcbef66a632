#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/DirectorySource.h"
#include "DownloadManager/Engine/DownloaderNetwork.h"
#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/Engine/DownloadAttempt.h"
#include "DownloadManager/Engine/DownloaderParts.h"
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
#include "DownloadManager/IResumeStateSource.h"
#include "DownloadManager/IServerFileNameSource.h"
#include "DownloadManager/ResumableDownloaderOptions.h"
#include "host/IInternetConnectionChecker.h"
#include "host/TemporaryDir.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace Brenvik::Util {

// A downloader that survives the network: each attempt is one GET, and every attempt after the
// first asks for the rest of the file with a range checked against the file's validators. Owned by
// the download manager; lives on the thread that created it, where every member but
// GetDownloadedSize (any thread) must be called and where all reply and timer handlers run. Its
// writer lives on a writer thread of its own or one it shares with other downloads; the body reaches it
// through the channel of m_parts.
class ResumableDownloaderQt : public QObject,
                              public IDownloader,
                              public IDownloadReasonSource,
                              public IResumeStateSource,
                              public IDownloadStatusSource,
                              public IServerFileNameSource,
                              public ISharedRateLimitUser {
    Q_OBJECT

public:
    // Given the wait a retry is due after, returns the wait actually made.
    using RetryDelayFunc = std::function<std::chrono::milliseconds(std::chrono::milliseconds due)>;

    ResumableDownloaderQt(IDownloadObserver* observer,
                          const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                          const ResumableDownloaderOptions& options, QObject* parent);
    // The same, with the writer on a thread of `writerThreads`, shared with other downloads (see DownloaderQt).
    ResumableDownloaderQt(IDownloadObserver* observer,
                          const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                          const ResumableDownloaderOptions& options, std::shared_ptr<WriterThreadPool> writerThreads,
                          QObject* parent);
    ~ResumableDownloaderQt() override;

    // Headers sent with every request after this call, beside the downloader's own.
    void SetExtraRequestHeaders(const ExtraRequestHeaders& headers) { m_extraHeaders = headers; }
    // Requests without user info go through a manager leased from `pool` instead of one of this
    // downloader's own. Call before the first Download.
    void UseNetworkManagerPool(std::shared_ptr<NetworkManagerPool> pool) { m_parts->network.UsePool(std::move(pool)); }
    // The curl transport's requests go through `session` (one on this thread); unset or null: one
    // of the downloader's own. Set before the first Download.
    void UseCurlSession(std::shared_ptr<CurlSession> session) { m_parts->curlSession = std::move(session); }
    // Changes the options' rate limit, also while the download runs; 0: none.
    void SetRateLimit(qint64 bytesPerSecond) { m_parts->channel->Allowance().SetRate(bytesPerSecond); }
    void ShareRateLimiter(std::shared_ptr<RateLimiter> shared) override
    {
        m_parts->channel->Allowance().Share(std::move(shared));
    }
    // The download's directory comes from `source` and goes back to it, instead of being made and
    // destroyed on this downloader's thread. Call before Download.
    void UseDirectorySource(std::shared_ptr<DirectorySource> source) { m_parts->directories = std::move(source); }
    // Lets a caller see and shorten the waits between attempts; empty waits them as due.
    void SetRetryDelayFunc(RetryDelayFunc func) { m_retryDelay = std::move(func); }
    QString ResumeValidator() const override;
    int Attempts() const override { return m_attempts; }
    qint64 ResumedFrom() const override { return m_resumedFrom; }
    // With a partialFile the file keeps the host's path; the host places it under this name.
    QString ServerGivenFileName() const override { return m_serverFileName; }

    qint64 GetDownloadedSize() override;
    void SetAutoRemoveTemporaryFiles(bool autoRemove) override;
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func) override;
    void Pause() override;
    void Resume() override;
    void Cancel() override;
    void Abort() override;
    void Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                  std::time_t cachedTime) override;

    DownloadReason FinishReason() const override;

    Status CurrentStatus() const override;
    void SetStatusChangedCallback(std::function<void()> changed) override { m_statusChanged = std::move(changed); }

signals:
    // Queued to the writer's thread, which runs Write and Close in the order of emission.
    void WriteData(const QByteArray& data);
    void DataFinished();

private:
    friend class ResumableDownloaderQtTestPeer; // tests refuse the writer thread's start

    // Starts the writer's thread; replaceable so that a test can refuse the start. Set only while
    // no downloader exists.
    static WriterThreadPool::StartFunc s_startWriterThread;

    // Where the download stands: one value, changed only through Enter.
    enum class State {
        Idle,            // Download not called yet
        Connecting,      // an attempt's request is out; no byte of its answer is kept
        Receiving,       // the attempt's body goes to the file
        ClosingToFinish, // the attempt's file closes; then the finish report
        ClosingToRetry,  // ... then the wait before the next attempt
        ClosingToPause,  // ... then Paused
        ClosingToResume, // ... then the next attempt at once (Resume came while closing for a pause)
        WaitingToRetry,  // the retry timer runs
        Paused,          // Resume starts the next attempt
        Done,            // the finish report was sent, or Abort came
    };
    // Why the running attempt was stopped from here.
    enum class Stop { None, Pause, Cancel, Abort, Offline, Refused, Restart, Deadline };

    // The one place m_state changes: logs the transition and tells the status callback of a new phase.
    void Enter(State to);
    static const char* StateName(State state);
    bool IsRunning() const { return m_state == State::Connecting || m_state == State::Receiving; }
    bool IsClosing() const;
    Phase PhaseOf(State state) const;
    void OnDeadline();
    void StartAttempt();
    // The headers of the attempt's answer: where its body goes, or why it cannot continue the file.
    IDownloadAttempt::Verdict OnAnswer(const AttemptResult& answer);
    // For a 206: why its Content-Range or ETag cannot continue the file, or nothing (it fits).
    std::optional<DownloadReason> MisfitRange(const AttemptResult& answer) const;
    // Takes the answer's validators and time for the bytes about to be written in `mode`.
    void TakeValidators(const AttemptResult& answer, FileWriterQt::Mode mode);
    void OnRedirected(const QUrl& url);
    void OnAttemptEnded(const AttemptResult& result);
    // Ends an attempt stopped from here (pause, cancel, offline, deadline); false for any other stop.
    bool EndStopped(Stop stop, const AttemptResult& result);
    void OnProgress(qint64 received);
    void OnWriterFinished(int code);
    void OnRetryTimer();
    // Stops the running attempt; its end is handled as `why` says.
    void StopReply(Stop why);
    // A failed attempt: retried when its reason allows and the retry budget does, else the end.
    // ResumePolicy decides what follows.
    void AttemptFailed(AttemptResult attempt);
    DownloadHistory History() const;
    void FinishFailed(int code, const DownloadReason& reason);
    void FinishNotModified(const AttemptResult& result);
    void FinishRangeNotSatisfiable(const AttemptResult& result);
    // The bytes on disk can never be continued (`why`): drops them and fetches the whole file, once
    // per download; the second time the download fails for `why`.
    void RestartFromZero(const DownloadReason& why);
    // Drops a partial file given by the options that cannot be trusted before anything is asked.
    void DropUnusablePartial();
    // Enters `closing` (one of the Closing states) and closes the attempt's file; Proceed follows.
    void CloseThen(State closing);
    void Proceed();
    void NotifyFinished();
    qint64 FileSize() const;
    QString ReportedFile() const;

    IDownloadObserver* m_observer; // not owned; may be null
    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_connectionChecker;
    const ResumableDownloaderOptions m_options;
    RetryDelayFunc m_retryDelay;
    ExtraRequestHeaders m_extraHeaders;
    IsFileNamesDiffersFunc m_isFileNamesDiffersFunc;
    bool m_autoRemoveTemporaryFiles = true;
    std::atomic<qint64> m_closedSize{0}; // the file's size while no attempt writes it; read from any thread

    // The network and its replies, the writer on its thread and the channel that feeds it, the
    // attempt, the directory (which holds m_path unless the options name the file): made by the
    // constructor, let go first by the destructor.
    std::unique_ptr<DownloaderParts> m_parts;
    QTimer m_retryTimer;                          // the wait before the next attempt, or for the network
    QTimer m_deadlineTimer;                       // the whole download's time limit

    // The rest lives and is used on this object's thread only.
    State m_state = State::Idle;
    Stop m_stop = Stop::None; // why the running attempt was stopped from here
    Phase m_phase = Phase::Idle;
    QDateTime m_nextAttemptAt; // WaitingToRetry: when the retry timer fires (UTC)
    std::function<void()> m_statusChanged;
    RequestPlan m_spec;              // what every request of the running attempt carries
    QUrl m_requestUrl;               // every report carries it
    QString m_userAgent;
    QString m_cachedFile;
    std::time_t m_cachedTime = 0;
    bool m_refetched = false;       // the unconditional fetch after a 304 has been made
    QString m_path;                 // the output file
    qint64 m_offset = 0;            // where the running attempt's bytes go in the file
    qint64 m_sizeBeforeAttempt = 0; // the file's size when the running attempt started
    qint64 m_total = -1;            // the file's whole size, once an answer told it
    long long m_mtime = 0;          // the server's date of the bytes on disk
    QString m_etag;                 // strong only
    QString m_lastModified;         // as the server wrote it
    int m_attempts = 0;
    QElapsedTimer m_sinceStart; // since Download, for the retry time limit
    qint64 m_resumedFrom = 0;
    bool m_resumeDecided = false;                // the first answer has said where the bytes continue
    int m_fruitless = 0;                         // failed attempts in a row that brought no byte
    std::chrono::milliseconds m_retryDue{0};               // ClosingToRetry: the wait the policy decided
    std::optional<DownloadReason> m_restartWhy;  // why the running attempt's answer ends in RestartFromZero
    bool m_restartedFromZero = false;            // RestartFromZero has dropped this download's bytes once
    bool m_writeFailed = false;
    QString m_serverFileName; // chosen by the first answer with a body, when the options ask for it
    IDownloader::Result m_result;
    DownloadReason m_reason;
};

} // namespace Brenvik::Util
