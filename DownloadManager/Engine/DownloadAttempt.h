#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AttemptResult.h"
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

// One attempt of a download at a time: its request through the downloader's network, the
// redirections it follows, the checks of the answer's headers, the body the owner keeps moved into
// the file through the channel (within the channel's memory bound), the connect, stall and
// connection-check timers, and one AttemptResult at the end. What an end means (a code, a retry, a
// refetch) is the owner's to decide.
// Owned by one downloader and made on its thread, where it lives and where every call and hook
// runs; the network, the follower and the channel are the downloader's and outlive it. A hook may
// start the next attempt, but must not destroy this object.
class DownloadAttempt : public QObject {
    Q_OBJECT

public:
    // The owner's answer to the headers of an attempt's last answer.
    struct Verdict {
        bool keepBody = false;                 // its body goes to the channel's file
        std::optional<DownloadReason> refusal; // it is aborted and ends refused
    };
    // Every hook but `answered` and `ended` may be empty.
    struct Hooks {
        // A request went out: the attempt's first, or a redirection's.
        std::function<void(QNetworkReply& reply)> sent;
        // The redirection to `target` is followed; its request goes out next.
        std::function<void(const QUrl& target)> redirected;
        // The headers of the answer no redirection follows passed the common checks; `answer`
        // holds what they said. Not called for a refused answer.
        std::function<Verdict(const QNetworkReply& reply, const AttemptResult& answer)> answered;
        // Bytes of the kept body went to the channel.
        std::function<void()> received;
        // Qt's progress of the last answer, also of one being stopped.
        std::function<void(qint64 received, qint64 total)> progress;
        // The connection checker sees no network while a request is out; the check waits until
        // CheckConnectionIn.
        std::function<void()> offline;
        std::function<void(const AttemptResult& result)> ended;
    };

    DownloadAttempt(DownloaderNetwork& network, RedirectFollower& follower, ReplyWriteChannel& channel,
                    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker, Hooks hooks);
    // Leaves a running reply to the network, which aborts it; nothing of it reaches the hooks any more.
    ~DownloadAttempt() override;

    // An answer not begun after `connectMs`, or a body that brings no byte for `stallMs`, ends the
    // attempt timed out; 0 turns either off. Applies to later requests.
    void SetTimeouts(int connectMs, int stallMs);
    // Sends the first request of an attempt to `url`, a new chain of redirections.
    void Start(const RequestPlan& plan, const QUrl& url);
    // A request is out and its answer has not ended.
    bool IsRunning() const;
    // Aborts the running request; the attempt ends stopped before this returns. Nothing when none runs.
    void Stop();
    // Aborts the running request; the attempt ends refused for `why` before this returns.
    void Refuse(const DownloadReason& why);
    // The next connection check comes after `ms` instead of the checker's interval.
    void CheckConnectionIn(int ms);
    // Only from `ended`: what the ended answer still holds goes to the channel, after its earlier bytes.
    void TakeRest();

private:
    void Send(const QUrl& url);
    void OnHeaders(QNetworkReply& reply);
    void OnData(QNetworkReply& reply);
    void OnFinished(QNetworkReply& reply);
    void OnStallTimer();
    void OnCheckTimer();
    // Ends the running request as timed out for `why`.
    void TimeOut(const DownloadReason& why);
    // The answer's status, URL, validators and file name.
    AttemptResult Describe(const QNetworkReply& reply) const;
    bool Ending() const { return m_stopped || m_refusal || m_timeout; }

    // All of this lives and is used on the owner's thread only.
    DownloaderNetwork& m_network; // the owner's
    RedirectFollower& m_follower; // the owner's: the download's hops and cookies
    ReplyWriteChannel& m_channel; // the owner's: feeds its writer
    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_checker;
    const Hooks m_hooks;
    RequestPlan m_plan; // what every request of the running attempt carries
    int m_connectMs = 0;
    int m_stallMs = 0;
    QTimer m_connectTimer;                   // single-shot: no answer to the running request yet
    QTimer m_stallTimer;                     // single-shot: no byte of it for the stall limit
    QTimer m_checkTimer;                     // single-shot: the connection checker's next question
    QPointer<QNetworkReply> m_reply;         // the running request's; null once it ended
    QPointer<QNetworkReply> m_ended;         // the reply whose end `ended` is told, for TakeRest
    bool m_answered = false;                 // m_reply's headers were handled
    bool m_keepBody = false;                 // m_reply's body goes to the channel
    bool m_stopped = false;                  // Stop aborted m_reply
    std::optional<DownloadReason> m_refusal; // why m_reply's answer was refused
    std::optional<DownloadReason> m_timeout; // which limit ended m_reply
};

} // namespace Brenvik::Util
