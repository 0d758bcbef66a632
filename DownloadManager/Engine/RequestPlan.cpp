#include "DownloadManager/Engine/RequestPlan.h"

#include "DownloadManager/Engine/ReplyInfo.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QVariant>

namespace Brenvik::Util {

namespace {

constexpr auto kToOriginAttribute = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 1);

} // namespace

QList<QPair<QByteArray, QByteArray>> RequestHeaders(const RequestPlan& plan, bool sameOrigin,
                                                    const QByteArray& cookies)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    const auto add = [&headers](const QByteArray& name, const QByteArray& value) { headers.append(qMakePair(name, value)); };
    QByteArray cookieHeader;
    for (const ExtraRequestHeaders::Header& header : plan.extraHeaders.Headers()) {
        if (!sameOrigin && ExtraRequestHeaders::IsOriginBound(header.first))
            continue;
        if (header.first.compare("Cookie", Qt::CaseInsensitive) == 0)
            cookieHeader = header.second;
        else
            add(header.first, header.second);
    }
    if (!cookies.isEmpty())
        cookieHeader = cookieHeader.isEmpty() ? cookies : cookieHeader + "; " + cookies;
    if (!cookieHeader.isEmpty())
        add("Cookie", cookieHeader);
    add("User-Agent", plan.userAgent.toUtf8());
    // The file saved is the one the server holds; an inflating transport would also hold the body whole.
    add("Accept-Encoding", "identity");
    if (plan.rangeFrom > 0) {
        add("Range", "bytes=" + QByteArray::number(plan.rangeFrom) + '-');
        // Without it a changed file would be spliced onto the old bytes.
        if (!plan.ifRange.isEmpty())
            add("If-Range", plan.ifRange);
    } else if (plan.ifModifiedSince != 0) {
        // Without a cached copy the question is pointless, and a file dated 1970 would get a 304.
        add("If-Modified-Since", ReplyInfo::IfModifiedSince(plan.ifModifiedSince));
    }
    return headers;
}

QNetworkRequest BuildRequest(const RequestPlan& plan, const QUrl& url, bool sameOrigin, const QByteArray& cookies)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Qt's HTTP/2 reply ignores the read buffer size, which bounds the memory of a download.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(kToOriginAttribute, sameOrigin);
    for (const QPair<QByteArray, QByteArray>& header : RequestHeaders(plan, sameOrigin, cookies))
        request.setRawHeader(header.first, header.second);
    return request;
}

bool GoesToOrigin(const QNetworkRequest& request)
{
    return request.attribute(kToOriginAttribute).toBool();
}

} // namespace Brenvik::Util
