/*
 * Builds the request for each hop of a download and checks each redirection before it is followed.
 * Reset sets the origin and an empty cookie jar; Request and Headers then compare a hop's URL with
 * that origin and add the jar's matching cookies. TakeCookies has to see an answer before the next
 * hop's request is built, or that request goes without the new cookies. Follow resolves and checks
 * the target and counts the hop.
 */
#include "DownloadManager/Engine/RedirectFollower.h"

#include "DownloadManager/Engine/ReplyInfo.h"

#include <QList>
#include <QNetworkCookie>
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
    // QUrl's own value for no port, so other schemes compare by explicit port alone.
    return -1;
}

DownloadReason Refused(int status, const QString& message)
{
    return ReplyInfo::Reason(DownloadReason::Category::RedirectRefused, status, message);
}

} // namespace

// The jar is a QObject and cannot be assigned, so a new one is built in place.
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

// Joins matching cookies as "a=1; b=2"; empty before the first Reset, when there is no jar.
QByteArray RedirectFollower::CookiesFor(const QUrl& url) const
{
    QByteArray cookies;
    if (m_jar) {
        for (const QNetworkCookie& cookie : m_jar->cookiesForUrl(url)) {
            if (!cookies.isEmpty())
                cookies += "; ";
            cookies += cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
    }
    return cookies;
}

QNetworkRequest RedirectFollower::Request(const RequestPlan& plan, const QUrl& url) const
{
    return BuildRequest(plan, url, SameOrigin(url, m_origin), CookiesFor(url));
}

QList<QPair<QByteArray, QByteArray>> RedirectFollower::Headers(const RequestPlan& plan, const QUrl& url) const
{
    return RequestHeaders(plan, SameOrigin(url, m_origin), CookiesFor(url));
}

void RedirectFollower::TakeCookies(const AnswerHead& answer)
{
    if (!m_jar || !answer.Has("Set-Cookie"))
        return;
    // Repeated Set-Cookie headers come joined with newlines, which the parser takes apart again.
    m_jar->setCookiesFromUrl(QNetworkCookie::parseCookies(answer.Value("Set-Cookie")), answer.url);
}

bool RedirectFollower::IsRedirect(const AnswerHead& answer)
{
    switch (answer.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return answer.Has("Location");
    default: return false;
    }
}

RedirectFollower::Hop RedirectFollower::Follow(const AnswerHead& answer)
{
    const int status = answer.status;
    const QUrl location = QUrl::fromEncoded(answer.Value("Location").trimmed());
    // An empty reference would resolve to the answering URL itself and repeat the request.
    if (!location.isValid() || location.isEmpty())
        return {{}, Refused(status, QStringLiteral("the server redirected to a location that is not a URL"))};
    // Relative references are legal in Location; they mean the same server as the hop.
    const QUrl target = answer.url.resolved(location);
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        // The scheme comes from the network: no file:, data:, ftp: or custom ones.
        return {{}, Refused(status, scheme.isEmpty() ? QStringLiteral("redirect without a scheme refused")
                                                     : QStringLiteral("redirect to %1 refused").arg(scheme))};
    }
    // Compared with the hop that answered, not the origin: http to https and back to http is
    // refused too.
    if (answer.url.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return {{}, Refused(status, QStringLiteral("redirect to http refused"))};
    if (target.host().isEmpty())
        return {{}, Refused(status, QStringLiteral("redirect to a URL without a host refused"))};
    // Targets refused above are not counted; the 50th hop passes and the 51st is refused.
    if (++m_hops > kMaxHops)
        return {{}, Refused(status, QStringLiteral("more than %1 redirections").arg(kMaxHops))};
    return {target, std::nullopt};
}

} // namespace Brenvik::Util
