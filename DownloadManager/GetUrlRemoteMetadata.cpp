#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "DownloadManager/RedirectTarget.h"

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

// One HEAD request. Everything it creates is gone when it returns, its timer included, so nothing
// of this hop acts during the next one.
HopResult Head(const QUrl& url, int timeoutMs)
{
    QEventLoop loop;
    HopResult result;
    const QNetworkRequest request(url);
    // Owned here, lives on the calling thread; deletes its reply on return.
    const auto manager = std::make_unique<QNetworkAccessManager>();
    bool finished = false;

    QObject::connect(
        manager.get(), &QNetworkAccessManager::finished, manager.get(),
        [&](QNetworkReply* reply) {
            const QNetworkReply::NetworkError error = reply->error();
            result.location = GetRedirectUrl(reply);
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

UrlRemoteMetadata Follow(const QUrl& url, int timeoutMs, int maxRedirects)
{
    const HopResult hop = Head(url, timeoutMs);
    if (!hop.location.isValid())
        return hop.record;
    if (maxRedirects <= 0)
        return UrlRemoteMetadata();
    const QUrl target = RedirectTarget(url, hop.location);
    if (target.isEmpty())
        return UrlRemoteMetadata();
    return Follow(target, timeoutMs, maxRedirects - 1);
}

} // namespace

QUrl RedirectTarget(const QUrl& requestUrl, const QUrl& location)
{
    // Relative references are legal in Location; they mean the same server as the request.
    const QUrl target = requestUrl.resolved(location);
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QUrl(); // the target comes from the network: no file:, data:, ftp: or custom schemes
    if (requestUrl.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return QUrl(); // never downgrade a secure request
    if (target.host().isEmpty())
        return QUrl();
    return target;
}

UrlRemoteMetadata GetUrlRemoteMetadata(const QString& url, int timeoutMs, int maxRedirects)
{
    return Follow(QUrl(url, QUrl::TolerantMode), timeoutMs, maxRedirects);
}

} // namespace Brenvik::Util
