#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AnswerHead.h"
#include "DownloadManager/Engine/AttemptTimers.h"
#include "DownloadManager/Engine/IDownloadAttempt.h"
#include "DownloadManager/Engine/RequestPlan.h"
#include "host/IInternetConnectionChecker.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace Brenvik::Util {

class CurlSession;
class DownloaderNetwork;
class RedirectFollower;
class ReplyWriteChannel;

// The attempt carried by libcurl through a CurlSession, with the rules of DownloadAttempt: its
// redirections through the follower (libcurl follows none), the download's login through the
// network's rules, its body offered to the channel (the transfer pauses while the channel takes
// no more), the same timers, results and texts.
// Owned by one downloader and made on its thread, where it lives and where every call and hook
// runs; that thread is the session's. The network, the follower and the channel are the
// downloader's and outlive it.
class CurlAttempt : public QObject, public IDownloadAttempt {
    Q_OBJECT

public:
    using SessionFunc = std::function<std::shared_ptr<CurlSession>()>;

    // `session` gives the session to send through at each request.
    CurlAttempt(DownloaderNetwork& network, RedirectFollower& follower, ReplyWriteChannel& channel,
                std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker, Hooks hooks, SessionFunc session);
    // Releases a running transfer; nothing of it reaches the hooks any more.
    ~CurlAttempt() override;

    void SetTimeouts(int connectMs, int stallMs) override;
    void Start(const RequestPlan& plan, const QUrl& url) override;
    bool IsRunning() const override;
    void Stop() override;
    void Refuse(const DownloadReason& why) override;
    void CheckConnectionIn(int ms) override;
    void TakeRest() override;

private:
    struct Transfer;
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* transfer);
    static size_t OnBody(char* data, size_t size, size_t count, void* transfer);
    static int OnProgress(void* transfer, long long total, long long now, long long, long long);

    void Send(const QUrl& url);
    // Returns false to have libcurl abort the transfer.
    bool HeaderLine(const QByteArray& line);
    bool HeadersDone();
    size_t Body(const char* data, size_t size);
    void Wake();
    void TimeOut(const DownloadReason& why);
    // Ends the running transfer now, as aborted.
    void Abort();
    // Lets the running transfer go; nothing of it reaches this attempt any more.
    void Detach();
    void Ended(int code, const QString& curlError);
    bool Ending() const { return m_stopped || m_refusal || m_timeout; }

    // All of this lives and is used on the owner's thread only.
    DownloaderNetwork& m_network;
    RedirectFollower& m_follower;
    ReplyWriteChannel& m_channel;
    const Hooks m_hooks;
    const SessionFunc m_sessionFunc;
    std::shared_ptr<CurlSession> m_session; // the running transfer's
    RequestPlan m_plan;
    std::shared_ptr<Transfer> m_transfer; // the running request's; null once it ended
    AttemptTimers m_timers;
    AnswerHead m_head;                    // the running request's answer so far
    bool m_hadLogin = false;              // the running request carries a login
    bool m_challenged = false;            // its first 401 was answered by libcurl with the login
    bool m_answered = false;              // m_head's headers were handled
    bool m_redirect = false;              // they were a redirection's
    bool m_keepBody = false;
    bool m_paused = false; // libcurl holds the body until Wake
    QByteArray m_held;     // body bytes taken from libcurl, not yet by the channel
    qint64 m_lastProgress = -1;
    bool m_ended = false; // `ended` was told; TakeRest may hand m_held over
    bool m_stopped = false;
    std::optional<DownloadReason> m_refusal;
    std::optional<DownloadReason> m_timeout;
};

} // namespace Brenvik::Util
