#include "DownloadManager/Engine/RedirectFollower.h"

#include "DownloadManager/Engine/ReplyInfo.h"

#include <QList>
#include <QNetworkCookie>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>

namespace Brenvik::Util {

namespace {

int DefaultPort(const QString& scheme)
{
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return -1;
}

DownloadReason Refused(int status, const QString& message)
{
    return ReplyInfo::Reason(DownloadReason::Category::RedirectRefused, status, message);
}

} // namespace

void RedirectFollower::Reset(const QUrl& origin)
{
    m_origin = origin;
    m_hops = 0;
    m_jar.reset();
    m_jar.emplace(nullptr);
}

bool RedirectFollower::SameOrigin(const QUrl& a, const QUrl& b)
{
    const QString scheme = a.scheme().toLower();
    return scheme == b.scheme().toLower() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(DefaultPort(scheme)) == b.port(DefaultPort(scheme));
}

QNetworkRequest RedirectFollower::Request(const RequestPlan& plan, const QUrl& url) const
{
    QByteArray cookies;
    if (m_jar) {
        for (const QNetworkCookie& cookie : m_jar->cookiesForUrl(url)) {
            if (!cookies.isEmpty())
                cookies += "; ";
            cookies += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
    }
    return BuildRequest(plan, url, SameOrigin(url, m_origin), cookies);
}

void RedirectFollower::TakeCookies(const QNetworkReply& reply)
{
    if (!m_jar || !reply.hasRawHeader("Set-Cookie"))
        return;
    // Qt joins repeated Set-Cookie headers with newlines, which the parser takes apart again.
    m_jar->setCookiesFromUrl(QNetworkCookie::parseCookies(reply.rawHeader("Set-Cookie")), reply.url());
}

bool RedirectFollower::IsRedirect(const QNetworkReply& reply)
{
    switch (ReplyInfo::HttpStatus(reply)) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return reply.hasRawHeader("Location");
    default: return false;
    }
}

RedirectFollower::Hop RedirectFollower::Follow(const QNetworkReply& reply)
{
    const int status = ReplyInfo::HttpStatus(reply);
    const QUrl location = QUrl::fromEncoded(reply.rawHeader("Location").trimmed());
    if (!location.isValid() || location.isEmpty())
        return {{}, Refused(status, QStringLiteral("the server redirected to a location that is not a URL"))};
    // Relative references are legal in Location; they mean the same server as the hop.
    const QUrl target = reply.url().resolved(location);
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        // The scheme comes from the network: no file:, data:, ftp: or custom ones.
        return {{}, Refused(status, scheme.isEmpty() ? QStringLiteral("redirect without a scheme refused")
                                                     : QStringLiteral("redirect to %1 refused").arg(scheme))};
    }
    if (reply.url().scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return {{}, Refused(status, QStringLiteral("redirect to http refused"))};
    if (target.host().isEmpty())
        return {{}, Refused(status, QStringLiteral("redirect to a URL without a host refused"))};
    if (++m_hops > kMaxHops)
        return {{}, Refused(status, QStringLiteral("more than %1 redirections").arg(kMaxHops))};
    return {target, std::nullopt};
}

} // namespace Brenvik::Util
