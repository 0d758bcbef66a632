#include "DownloadManager/Engine/ReplyInfo.h"

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/Engine/ResponseHeaders.h"
#include "DownloadManager/Engine/ServerFileName.h"

#include <QDateTime>
#include <QLocale>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QVariant>

namespace Brenvik::Util::ReplyInfo {

std::string LogUrl(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword).toUtf8().toStdString();
}

// Qt quotes the request URL, user info included, in its error texts.
QString WithoutPassword(QString text, const QUrl& url)
{
    const QString password = url.password(QUrl::FullyDecoded);
    if (password.isEmpty())
        return text;
    for (const QUrl::FormattingOptions format :
         {QUrl::FormattingOptions(QUrl::PrettyDecoded), QUrl::FormattingOptions(QUrl::FullyEncoded),
          QUrl::FormattingOptions(QUrl::FullyDecoded)}) {
        text.replace(url.toString(format), url.toString(format | QUrl::RemovePassword));
    }
    for (const QString& form : {password, url.password(QUrl::FullyEncoded)})
        text.replace(QLatin1Char(':') + form + QLatin1Char('@'), QStringLiteral("@"));
    return text;
}

QString ScrubbedText(const AnswerHead& answer, QString text, const QUrl& requestUrl)
{
    for (const QUrl& url : {answer.requestUrl, answer.url, requestUrl})
        text = WithoutPassword(text, url);
    return text;
}

long long LastModified(const AnswerHead& answer)
{
    const QDateTime& date = answer.lastModified;
    if (!date.isValid())
        return kNoLastModified;
    const qint64 seconds = date.toSecsSinceEpoch();
    return seconds < 0 || seconds >= kNoLastModified ? kNoLastModified : seconds;
}

// Qt can end a reply without error after the server closed the connection early and Qt sent the
// request again (seen on one core), so the announced length is checked here. The request asks for
// no encoding, so Qt inflates nothing: an encoded body is kept as sent and its length compares too.
// Only a shorter body counts: after that same re-send of a redirected request the reply can keep
// the redirection's own Content-Length, while the whole file arrives.
QString ShortBodyError(const AnswerHead& answer, qint64 received)
{
    const std::optional<qint64> length = ResponseHeaders::ParseContentLength(answer.Value("Content-Length"));
    if (!length || received >= *length)
        return {};
    return QStringLiteral("Connection closed after %1 of %2 bytes").arg(received).arg(*length);
}

DownloadReason Reason(DownloadReason::Category category, int httpStatus, const QString& message)
{
    DownloadReason reason;
    reason.category = category;
    reason.httpStatus = httpStatus;
    reason.message = message;
    return reason;
}

DownloadReason FileReason(const QString& what, const QString& path, const QString& systemError)
{
    DownloadReason reason =
        Reason(DownloadReason::Category::FileError, 0,
               systemError.isEmpty() ? what + QLatin1Char(' ') + path
                                     : what + QLatin1Char(' ') + path + QStringLiteral(": ") + systemError);
    reason.path = path;
    reason.systemError = systemError;
    return reason;
}

int HttpStatus(const QNetworkReply& reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

DownloadReason::Category ErrorCategory(const QNetworkReply& reply)
{
    using Category = DownloadReason::Category;
    const QNetworkReply::NetworkError error = reply.error();
    const int status = HttpStatus(reply);
    switch (error) {
    case QNetworkReply::ConnectionRefusedError: return Category::ConnectionRefused;
    case QNetworkReply::RemoteHostClosedError: return Category::ConnectionReset;
    case QNetworkReply::TimeoutError: return Category::TimedOut;
    case QNetworkReply::HostNotFoundError: return Category::HostNotFound;
    case QNetworkReply::SslHandshakeFailedError: return Category::Tls;
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::TooManyRedirectsError: return Category::RedirectRefused;
    // Qt's word for a redirection to a scheme it cannot fetch.
    case QNetworkReply::ProtocolUnknownError:
        return status >= 300 && status < 400 ? Category::RedirectRefused : Category::OtherNetwork;
    default: break;
    }
    const bool answerError =
        (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
        error == QNetworkReply::ProtocolInvalidOperationError ||
        (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
    return answerError && status >= 400 ? Category::HttpStatus : Category::OtherNetwork;
}

// `error` is Qt's text without any password.
DownloadReason NetworkReason(const QNetworkReply& reply, const QString& error)
{
    const DownloadReason::Category category = ErrorCategory(reply);
    const int status = HttpStatus(reply);
    if (category != DownloadReason::Category::HttpStatus)
        return Reason(category, status, error);
    return StatusReason(AnswerHead::FromReply(reply));
}

DownloadReason StatusReason(const AnswerHead& answer)
{
    const QString phrase = QString::fromLatin1(answer.reasonPhrase).trimmed();
    const QString status = QString::number(answer.status);
    return Reason(DownloadReason::Category::HttpStatus, answer.status,
                  phrase.isEmpty() ? status : status + QLatin1Char(' ') + phrase);
}

// Most a header block may hold. Qt 5 parses any size, and its time grows with the square of the
// number of lines; Qt 6 drops every header beyond its own limit of fields.
constexpr qint64 kMaxHeaderBytes = 100 << 10;

// Why an answer whose headers just arrived cannot be the file; empty when it can be.
QString RefusedAnswer(const AnswerHead& answer)
{
    qint64 headerBytes = 0;
    for (const AnswerHead::Header& header : answer.headers)
        headerBytes += header.first.size() + header.second.size() + 4;
    if (headerBytes > kMaxHeaderBytes) {
        return QStringLiteral("the server sent %1 bytes of headers, more than the %2 allowed")
            .arg(headerBytes)
            .arg(kMaxHeaderBytes);
    }
    // Qt reads such a body up to the connection's end, which a kept-alive connection never brings.
    if (answer.Has("Content-Length") && !ResponseHeaders::ParseContentLength(answer.Value("Content-Length")))
        return QStringLiteral("the server sent a malformed Content-Length");
    if (answer.status == 206 && !answer.askedRange)
        return QStringLiteral("the server sent part of the file (206) to a request for all of it");
    return {};
}

std::optional<std::chrono::milliseconds> RetryAfter(const AnswerHead& answer)
{
    const std::optional<ResponseHeaders::RetryAfter> asked =
        ResponseHeaders::ParseRetryAfter(answer.Value("Retry-After"), QDateTime::currentDateTimeUtc());
    if (asked && asked->readable)
        return asked->delay;
    return std::nullopt;
}

AttemptResult Describe(const AnswerHead& answer, const QUrl& requestUrl)
{
    AttemptResult result;
    result.httpStatus = answer.status;
    result.url = answer.url;
    result.length = ResponseHeaders::ParseContentLength(answer.Value("Content-Length")).value_or(-1);
    result.contentRange = answer.Value("Content-Range");
    result.contentEncoding = answer.Value("Content-Encoding").trimmed();
    result.etag = QString::fromLatin1(ResponseHeaders::StrongETag(answer.Value("ETag")));
    result.lastModified = QString::fromLatin1(ResponseHeaders::SafeLastModified(answer.Value("Last-Modified")));
    result.mtime = LastModified(answer);
    if (answer.status >= 200 && answer.status < 300)
        result.serverFileName = ServerFileNameOf(answer, requestUrl);
    return result;
}

QByteArray IfModifiedSince(std::time_t cachedTime)
{
    // Only the low 32 bits of the time count, as with an unsigned 32-bit time_t.
    const QDateTime date =
        QDateTime::fromSecsSinceEpoch(static_cast<qint64>(static_cast<quint32>(cachedTime))).toTimeSpec(Qt::UTC);
    return QLocale(QLocale::C, QLocale::AnyCountry)
        .toString(date, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
        .toLatin1();
}

} // namespace Brenvik::Util::ReplyInfo
