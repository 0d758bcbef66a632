#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AnswerHead.h"
#include "DownloadManager/Engine/RequestPlan.h"

#include <QNetworkCookieJar>
#include <QUrl>

#include <optional>

class QNetworkRequest;

namespace Brenvik::Util {

// Follows the redirections of one download in the library's own code instead of Qt's, so that
// what a hop may carry is decided here: the host's origin-bound headers go to the download's
// origin only, cookies set along the chain reach its later hops (and later attempts) and no other
// download, and a target's user info only ever goes to the network manager DownloaderNetwork
// gives such a URL. Owned by one downloader and used on its thread only; its cookie jar is its
// own and installed on no network manager.
class RedirectFollower {
public:
    static constexpr int kMaxHops = 50;

    // A new download from `origin`: forgets every cookie and hop of the one before.
    void Reset(const QUrl& origin);
    // A new chain of requests (the first, or a later attempt) starts at the download's origin.
    void BeginChain() { m_hops = 0; }
    const QUrl& Origin() const { return m_origin; }

    // The request for `url`, a hop of the current chain or its start.
    QNetworkRequest Request(const RequestPlan& plan, const QUrl& url) const;
    // The same request's headers, for a transport that is not Qt's.
    QList<QPair<QByteArray, QByteArray>> Headers(const RequestPlan& plan, const QUrl& url) const;
    // Keeps the answer's cookies for the later requests of this download.
    void TakeCookies(const AnswerHead& answer);

    // Whether the answer is a redirection to follow: 301, 302, 303, 307 or 308 with a Location.
    static bool IsRedirect(const AnswerHead& answer);

    struct Hop {
        QUrl target;                           // where the next request goes; empty when refused
        std::optional<DownloadReason> refusal; // why the redirection is not followed
    };
    // The next hop of an answer for which IsRedirect holds; counts it against kMaxHops.
    Hop Follow(const AnswerHead& answer);

    // Scheme, host and port (with the scheme's default) are the same.
    static bool SameOrigin(const QUrl& a, const QUrl& b);

private:
    QByteArray CookiesFor(const QUrl& url) const;

    QUrl m_origin;
    int m_hops = 0;
    // Made once per download, so that nothing is left of an earlier one.
    std::optional<QNetworkCookieJar> m_jar;
};

} // namespace Brenvik::Util
