#include "DownloadManager/Engine/DownloadAttempt.h"

#include "DownloadManager/Engine/AttemptConclusion.h"

#include "DownloadManager/Engine/DownloaderNetwork.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/Engine/ResponseHeaders.h"

#include <QDateTime>
#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <utility>

namespace Brenvik::Util {

namespace {

using namespace ReplyInfo;

// The failures a later attempt can get past; TLS, name and redirect failures it cannot.
bool RetryableError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError: return true;
    default: return false;
    }
}

} // namespace

DownloadAttempt::DownloadAttempt(DownloaderNetwork& network, RedirectFollower& follower, ReplyWriteChannel& channel,
                                 std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker, Hooks hooks)
    : QObject(nullptr), m_network(network), m_follower(follower), m_channel(channel), m_hooks(std::move(hooks)),
      m_timers(*this, std::move(checker),
               {[this] { return !m_reply.isNull(); }, [this](const DownloadReason& why) { TimeOut(why); },
                // Bytes held back for a slow disk keep Qt from reading.
                [this] { return m_channel.Backlog() > 0 || (m_reply && m_reply->bytesAvailable() > 0); },
                [this] { return m_reply ? HttpStatus(*m_reply) : 0; }, [this] {
                    if (m_hooks.offline)
                        m_hooks.offline();
                }})
{}

DownloadAttempt::~DownloadAttempt() = default;

bool DownloadAttempt::IsRunning() const
{
    return !m_reply.isNull();
}

void DownloadAttempt::SetTimeouts(int connectMs, int stallMs)
{
    m_timers.SetLimits(connectMs, stallMs);
}

void DownloadAttempt::Start(const RequestPlan& plan, const QUrl& url)
{
    m_plan = plan;
    m_follower.BeginChain();
    Send(url);
}

void DownloadAttempt::Send(const QUrl& url)
{
    m_answered = false;
    m_redirect = false;
    m_keepBody = false;
    m_stopped = false;
    m_refusal.reset();
    m_timeout.reset();
    m_ended = nullptr;
    QNetworkReply* reply = m_network.Get(m_follower.Request(m_plan, url));
    m_reply = reply;
    m_channel.Attach(*reply);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] { OnHeaders(*reply); });
    connect(reply, &QIODevice::readyRead, this, [this, reply] { OnData(*reply); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        // A redirection's own body is no part of the file.
        if (reply == m_reply && !(m_answered && m_redirect) && m_hooks.progress)
            m_hooks.progress(received, total);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { OnFinished(*reply); });

    m_timers.RequestSent();
    if (m_hooks.sent)
        m_hooks.sent(reply);
}

void DownloadAttempt::OnHeaders(QNetworkReply& reply)
{
    if (&reply != m_reply || m_answered)
        return;
    m_answered = true;
    const AnswerHead head = AnswerHead::FromReply(reply);
    m_redirect = RedirectFollower::IsRedirect(head);
    m_follower.TakeCookies(head);
    m_timers.AnswerBegan();
    if (Ending())
        return;
    m_timers.BytesCame();
    const int status = head.status;
    const auto refuse = [&](const DownloadReason& why) {
        m_refusal = why;
        // Queued: Qt is still inside the reply's own header handling. A reply that ends first
        // ends refused all the same, and Qt drops the call if the reply is gone.
        QMetaObject::invokeMethod(&reply, &QNetworkReply::abort, Qt::QueuedConnection);
    };
    const QString refused = RefusedAnswer(head);
    if (!refused.isEmpty()) {
        refuse(Reason(DownloadReason::Category::BadResponse, status, refused));
        return;
    }
    if (m_redirect)
        return;
    const Verdict verdict = m_hooks.answered(Describe(head, m_follower.Origin()));
    if (verdict.refusal) {
        refuse(*verdict.refusal);
        return;
    }
    m_keepBody = verdict.keepBody;
}

void DownloadAttempt::OnData(QNetworkReply& reply)
{
    if (&reply != m_reply)
        return;
    OnHeaders(reply); // Qt announces the headers first; this only makes sure
    if (Ending()) {
        reply.readAll();
        return;
    }
    m_timers.BytesCame();
    if (!m_keepBody || m_redirect) {
        reply.readAll();
        return;
    }
    m_channel.Drain(reply);
    if (m_hooks.received)
        m_hooks.received();
}

void DownloadAttempt::TimeOut(const DownloadReason& why)
{
    if (!m_reply || Ending())
        return;
    m_timeout = why;
    m_timers.StopLimits();
    m_reply->abort(); // its finished ends the attempt before this returns
}

void DownloadAttempt::CheckConnectionIn(int ms)
{
    m_timers.CheckIn(ms);
}

void DownloadAttempt::Stop()
{
    if (!m_reply)
        return;
    m_stopped = true;
    m_timers.StopLimits();
    m_reply->abort(); // its finished ends the attempt before this returns
}

void DownloadAttempt::Refuse(const DownloadReason& why)
{
    if (!m_reply || Ending())
        return;
    m_refusal = why;
    m_timers.StopLimits();
    m_reply->abort();
}

void DownloadAttempt::TakeRest()
{
    if (m_ended)
        m_channel.DrainRest(*m_ended);
}

void DownloadAttempt::OnFinished(QNetworkReply& reply)
{
    if (&reply != m_reply)
        return;
    m_reply = nullptr;
    m_timers.StopAll();
    reply.deleteLater();

    const AnswerHead head = AnswerHead::FromReply(reply);
    AttemptResult result = Describe(head, m_follower.Origin());
    result.received = m_keepBody ? m_channel.ReplyBytes() + reply.bytesAvailable() : 0;
    RequestEnd end;
    end.stopped = m_stopped;
    end.refusal = m_refusal;
    end.timeout = m_timeout;
    end.keepBody = m_keepBody;
    if (reply.error() != QNetworkReply::NoError) {
        const QString error = ScrubbedText(head, reply.errorString(), m_follower.Origin());
        end.failure = RequestEnd::Failure{NetworkReason(reply, error), error, RetryableError(reply.error()), false};
    }
    if (const std::optional<QUrl> hop = ConcludeRequest(end, head, m_follower, result)) {
        m_network.Redirected(*hop);
        if (m_hooks.redirected)
            m_hooks.redirected(*hop);
        Send(*hop);
        return;
    }
    m_ended = &reply;
    m_hooks.ended(result);
}

} // namespace Brenvik::Util
