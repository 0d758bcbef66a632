#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/RedirectTarget.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace Brenvik::Util {

namespace {

// The first Location header of any capitalisation, as the reply exposes it; empty without one.
QUrl GetRedirectUrl(QNetworkReply* reply)
{
    for (const QNetworkReply::RawHeaderPair& pair : reply->rawHeaderPairs()) {
        if (pair.first.toLower() == "location")
            return QUrl::fromEncoded(pair.second, QUrl::TolerantMode);
    }
    return QUrl();
}

struct HopResult {
    UrlRemoteMetadata record; // empty unless the answer was read
    QUrl location;            // the redirection named by the answer, as sent; invalid when none
};

// One HEAD request, a hop of the query for `origin`. Everything it creates is gone when it returns,
// its timer included, so nothing of this hop acts during the next one.
HopResult Head(const QUrl& url, const QUrl& origin, int timeoutMs, const QString& userAgent,
               const ExtraRequestHeaders& extraHeaders)
{
    QEventLoop loop;
    HopResult result;
    QNetworkRequest request(url);
    // Each hop is ours to see: its limit, its own time-out and the scheme rules (Qt 6 would follow).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Otherwise Qt asks for gzip and drops the length of an encoded answer; the size wanted is the
    // file's as the server stores it.
    request.setRawHeader("Accept-Encoding", "identity");
    // The user's credentials are the origin's to see, as on a download's redirections.
    const bool sameOrigin = RedirectFollower::SameOrigin(url, origin);
    for (const ExtraRequestHeaders::Header& header : extraHeaders.Headers()) {
        if (sameOrigin || !ExtraRequestHeaders::IsOriginBound(header.first))
            request.setRawHeader(header.first, header.second);
    }
    if (!userAgent.isEmpty())
        request.setHeader(QNetworkRequest::UserAgentHeader, QVariant(userAgent.toUtf8()));
    // Owned here, lives on the calling thread; deletes its reply on return.
    const auto manager = std::make_unique<QNetworkAccessManager>();
    bool finished = false;

    QObject::connect(
        manager.get(), &QNetworkAccessManager::finished, manager.get(),
        [&](QNetworkReply* reply) {
            const QNetworkReply::NetworkError error = reply->error();
            result.location = GetRedirectUrl(reply);
            result.record.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            result.record.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            if (!result.location.isValid() && error == QNetworkReply::NoError) {
                result.record.lastModified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
                result.record.size = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            }
            reply->close();
            finished = true;
            loop.quit();
        },
        Qt::DirectConnection);

    QNetworkReply* reply = manager->head(request); // owned by `manager`
    // The loop as context: the timer dies with this hop if it has not fired.
    QTimer::singleShot(timeoutMs, &loop, [&] {
        reply->close(); // finishes the reply with OperationCanceledError: nothing is stored
        loop.quit();
    });
    // A quit before exec() would be lost and the wait would last the whole time-out.
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return result;
}

} // namespace

UrlRemoteMetadata GetUrlRemoteMetadata(const QString& url, int timeoutMs, int maxRedirects)
{
    return GetUrlRemoteMetadata(url, timeoutMs, maxRedirects, QString(), ExtraRequestHeaders());
}

UrlRemoteMetadata GetUrlRemoteMetadata(const QString& url, int timeoutMs, int maxRedirects, const QString& userAgent,
                                       const ExtraRequestHeaders& extraHeaders)
{
    const QUrl origin(url, QUrl::TolerantMode);
    QUrl current = origin;
    for (int redirectsLeft = qMin(maxRedirects, kMaxMetadataRedirects);; --redirectsLeft) {
        const HopResult hop = Head(current, origin, timeoutMs, userAgent, extraHeaders);
        if (!hop.location.isValid())
            return hop.record;
        if (redirectsLeft <= 0)
            return UrlRemoteMetadata();
        current = RedirectTarget(current, hop.location);
        if (current.isEmpty())
            return UrlRemoteMetadata();
    }
}

} // namespace Brenvik::Util
