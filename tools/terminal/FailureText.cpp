/*
 * Turns a download's failure reason into one short phrase. Words picks the phrase by category, and
 * the helpers decide whether the library's own message replaces it, follows it in parentheses or
 * is dropped. FailureText then passes the finished phrase through the scrubber, so paths, system
 * errors and library messages all go the same way.
 */
#include "tools/terminal/FailureText.h"

#include "tools/terminal/SecretScrubber.h"

#include <map>

namespace Brenvik::Fetch {

using Category = Brenvik::Util::DownloadReason::Category;

namespace {

// `words`, with the library's own message in parentheses when it adds something.
QString WithDetail(const QString& words, const QString& message)
{
    // Qt's own "SSL handshake failed" says no more than the words.
    const QString plain = message.toLower().replace(QLatin1String("ssl"), QLatin1String("tls"));
    // The lowered copy serves only the comparison: "SSL handshake failed" becomes "tls handshake
    // failed", equals the lowered words and is dropped, while a message that is shown keeps its
    // spelling. Both texts go into one arg() call, which fills the places in a single pass; with
    // chained calls a "%20" inside the first text would be taken for a place marker.
    return message.isEmpty() || plain == words.toLower() ? words : QStringLiteral("%1 (%2)").arg(words, message);
}

QString OrFallback(const QString& message, const QString& fallback)
{
    return message.isEmpty() ? fallback : message;
}

QString FileErrorText(const Brenvik::Util::DownloadReason& reason)
{
    // Without a path there is no file to name, so the message stands alone.
    if (reason.path.isEmpty())
        return OrFallback(reason.message, QStringLiteral("file error"));
    // The system's error comes first, then the library's message, then plain "failed". Path and
    // cause share one arg() call, so a percent sign in the path stays as it is.
    return QStringLiteral("cannot write %1: %2")
        .arg(reason.path, OrFallback(reason.systemError, OrFallback(reason.message, QStringLiteral("failed"))));
}

// The result depends on the English wording of the message: one without the word "certificate" is
// reported as a handshake failure.
QString TlsText(const QString& message)
{
    // Qt words every verification failure as a certificate problem; the rest are handshake faults.
    if (message.contains(QLatin1String("certificate"), Qt::CaseInsensitive))
        return WithDetail(QStringLiteral("certificate not trusted"), message);
    return WithDetail(QStringLiteral("TLS handshake failed"), message);
}

QString HttpText(const Brenvik::Util::DownloadReason& reason)
{
    // No status was received or recorded, so only the message can say what happened.
    if (reason.httpStatus <= 0)
        return OrFallback(reason.message, QStringLiteral("HTTP error"));
    const QString phrase = HttpStatusPhrase(reason.httpStatus);
    // A status missing from the table still shows its number: 599 gives "HTTP status 599".
    const QString words = phrase.isEmpty() ? QStringLiteral("HTTP status %1").arg(reason.httpStatus)
                                           : QStringLiteral("%1 %2").arg(reason.httpStatus).arg(phrase);
    // The library words the status itself ("503 Service Unavailable") and may add why it gave up
    // after a ';' ("the server asked to wait 600 s..."): the addition is what the person needs.
    const QString& message = reason.message;
    const QString status = QString::number(reason.httpStatus);
    const int semicolon = message.indexOf(QLatin1Char(';'));
    // For 503, "503 Service Unavailable; retry later" has the detail "retry later" and gives "503
    // Service Unavailable (retry later)". For 404, a bare "Not Found" equals the phrase, has no
    // semicolon and adds nothing. A message that neither starts with the number nor equals the
    // phrase is kept whole.
    const QString detail = message.startsWith(status) || message.compare(phrase, Qt::CaseInsensitive) == 0
                               ? (semicolon < 0 ? QString() : message.mid(semicolon + 1).trimmed())
                               : message.trimmed();
    return detail.isEmpty() ? words : QStringLiteral("%1 (%2)").arg(words, detail);
}

QString Words(const Brenvik::Util::DownloadReason& reason)
{
    const QString& message = reason.message;
    // Refused, reset, host not found, disconnected and cancelled have fixed words and drop the
    // message, so a detail put there is not shown. The categories that break out share the
    // fallback below; with no default case, compilers can warn about a new category left out here.
    switch (reason.category) {
    case Category::HttpStatus: return HttpText(reason);
    case Category::ConnectionRefused: return QStringLiteral("connection refused");
    case Category::ConnectionReset: return QStringLiteral("connection reset");
    case Category::TimedOut: return WithDetail(QStringLiteral("timed out"), message);
    case Category::HostNotFound: return QStringLiteral("host not found");
    case Category::Tls: return TlsText(message);
    case Category::RedirectRefused: return OrFallback(message, QStringLiteral("redirect refused"));
    case Category::Stalled: return OrFallback(message, QStringLiteral("stalled"));
    case Category::Disconnected: return QStringLiteral("no internet connection");
    case Category::BadResponse: return OrFallback(message, QStringLiteral("bad response"));
    case Category::NotModifiedNoCache:
        return OrFallback(message, QStringLiteral("the server answered 304 Not Modified, but there is no cached copy"));
    case Category::FileError: return FileErrorText(reason);
    case Category::Cancelled: return QStringLiteral("cancelled");
    case Category::OtherNetwork: return OrFallback(message, QStringLiteral("network error"));
    case Category::ChecksumMismatch: return WithDetail(QStringLiteral("checksum mismatch"), message);
    case Category::Unknown:
    case Category::None:
    case Category::NotModified: break;
    }
    return OrFallback(message, QStringLiteral("unknown error"));
}

} // namespace

// Scrubbing comes last, on the assembled text, so a new case in Words is covered without a call of
// its own.
QString FailureText(const Brenvik::Util::DownloadReason& reason)
{
    return SecretScrubber::Text(Words(reason));
}

QString HttpStatusPhrase(int status)
{
    // Built on the first call and only read afterwards. The language makes the initialization of a
    // local static thread-safe, so calls from several threads need no lock.
    static const std::map<int, const char*> phrases = {
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    const auto it = phrases.find(status);
    return it == phrases.end() ? QString() : QString::fromLatin1(it->second);
}

} // namespace Brenvik::Fetch
