#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AttemptResult.h"
#include "DownloadManager/Engine/AttemptTimers.h"
#include "DownloadManager/Engine/IDownloadAttempt.h"
#include "DownloadManager/Engine/RequestPlan.h"
#include "host/IInternetConnectionChecker.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace Brenvik::Util {

class DownloaderNetwork;
class RedirectFollower;
class ReplyWriteChannel;

// The attempt carried by Qt's network stack: its requests through the downloader's network, its
// redirections through the follower, its body from each reply into the channel.
// Owned by one downloader and made on its thread, where it lives and where every call and hook
// runs; the network, the follower and the channel are the downloader's and outlive it.
class DownloadAttempt : public QObject, public IDownloadAttempt {
    Q_OBJECT

public:
    DownloadAttempt(DownloaderNetwork& network, RedirectFollower& follower, ReplyWriteChannel& channel,
                    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker, Hooks hooks);
    // Leaves a running reply to the network, which aborts it; nothing of it reaches the hooks any more.
    ~DownloadAttempt() override;

    void SetTimeouts(int connectMs, int stallMs) override;
    void Start(const RequestPlan& plan, const QUrl& url) override;
    bool IsRunning() const override;
    void Stop() override;
    void Refuse(const DownloadReason& why) override;
    void CheckConnectionIn(int ms) override;
    void TakeRest() override;

private:
    void Send(const QUrl& url);
    void OnHeaders(QNetworkReply& reply);
    void OnData(QNetworkReply& reply);
    void OnFinished(QNetworkReply& reply);
    // Ends the running request as timed out for `why`.
    void TimeOut(const DownloadReason& why);
    bool Ending() const { return m_stopped || m_refusal || m_timeout; }

    // All of this lives and is used on the owner's thread only.
    DownloaderNetwork& m_network; // the owner's
    RedirectFollower& m_follower; // the owner's: the download's hops and cookies
    ReplyWriteChannel& m_channel; // the owner's: feeds its writer
    const Hooks m_hooks;
    RequestPlan m_plan; // what every request of the running attempt carries
    AttemptTimers m_timers;
    QPointer<QNetworkReply> m_reply;         // the running request's; null once it ended
    QPointer<QNetworkReply> m_ended;         // the reply whose end `ended` is told, for TakeRest
    bool m_answered = false;                 // m_reply's headers were handled
    bool m_redirect = false;                 // they were a redirection's
    bool m_keepBody = false;                 // m_reply's body goes to the channel
    bool m_stopped = false;                  // Stop aborted m_reply
    std::optional<DownloadReason> m_refusal; // why m_reply's answer was refused
    std::optional<DownloadReason> m_timeout; // which limit ended m_reply
};

} // namespace Brenvik::Util
