#include "DownloadManager/RemoteMetadataQuery.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace Brenvik::Util {

RemoteMetadataQuery::RemoteMetadataQuery(QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this))
{
    // Qt 5 queues and spies on the signal only under a registered name.
    qRegisterMetaType<RemoteMetadataQuery::Outcome>();
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        m_timedOut = true;
        if (m_reply)
            m_reply->abort(); // finishes the reply with OperationCanceledError
    });
}

RemoteMetadataQuery::~RemoteMetadataQuery()
{
    Abort();
}

void RemoteMetadataQuery::Start(const QUrl& url, int timeoutMs, int maxRedirects)
{
    Abort();
    ++m_generation;
    m_outcome = NotStarted;
    m_httpStatus = 0;
    m_lastModified = QDateTime();
    m_size = -1;
    m_url = url;
    m_redirects = 0;
    m_message.clear();
    m_timeoutMs = timeoutMs;
    m_redirectsLeft = maxRedirects;
    Send();
}

void RemoteMetadataQuery::Abort()
{
    m_timeout.stop();
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void RemoteMetadataQuery::Send()
{
    const QString scheme = m_url.scheme().toLower();
    if (!m_url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        // Reported from the event loop, as every other outcome is.
        QMetaObject::invokeMethod(
            this,
            [this, generation = m_generation] {
                if (generation == m_generation)
                    Finish(NotHttp, QStringLiteral("not an http or https address"));
            },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(m_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Without it Qt asks for a compressed answer and drops the length the server states.
    request.setRawHeader("Accept-Encoding", "identity");
    m_timedOut = false;
    m_reply = m_network->head(request);
    connect(m_reply, &QNetworkReply::finished, this, &RemoteMetadataQuery::OnReplyFinished);
    m_timeout.start(m_timeoutMs);
}

void RemoteMetadataQuery::OnReplyFinished()
{
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    m_timeout.stop();
    reply->deleteLater();

    const QNetworkReply::NetworkError error = reply->error();
    m_httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_timedOut) {
        Finish(TimedOut, QStringLiteral("no answer within %1 ms").arg(m_timeoutMs));
        return;
    }
    if (m_httpStatus >= 300 && m_httpStatus < 400 && reply->hasRawHeader("Location")) {
        if (m_redirectsLeft <= 0) {
            Finish(TooManyRedirects, QStringLiteral("too many redirections"));
            return;
        }
        --m_redirectsLeft;
        ++m_redirects;
        m_url = m_url.resolved(QUrl::fromEncoded(reply->rawHeader("Location"), QUrl::TolerantMode));
        Send();
        return;
    }
    if (m_httpStatus >= 400) {
        Finish(HttpError, QStringLiteral("the server answered %1").arg(m_httpStatus));
        return;
    }
    switch (error) {
    case QNetworkReply::NoError: break;
    case QNetworkReply::ConnectionRefusedError: Finish(ConnectionRefused, QStringLiteral("connection refused")); return;
    case QNetworkReply::HostNotFoundError: Finish(HostNotFound, QStringLiteral("host not found")); return;
    case QNetworkReply::TimeoutError: Finish(TimedOut, QStringLiteral("the connection timed out")); return;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolFailure: Finish(NotHttp, QStringLiteral("the server did not answer in HTTP")); return;
    default:
        Finish(NetworkError, QStringLiteral("network error %1").arg(int(error)));
        return;
    }
    if (m_httpStatus == 0) {
        Finish(NotHttp, QStringLiteral("the server did not answer in HTTP"));
        return;
    }
    m_lastModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    m_size = length.isValid() ? length.toLongLong() : -1;
    Finish(Ok, QString());
}

void RemoteMetadataQuery::Finish(Outcome outcome, const QString& message)
{
    m_outcome = outcome;
    m_message = message;
    emit Finished(outcome);
}

} // namespace Brenvik::Util
