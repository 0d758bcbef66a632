#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AnswerHead.h"
#include "DownloadManager/Engine/AttemptResult.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

class QNetworkReply;

// What the library's downloaders read from an answer and how they word it; shared so that both
// downloaders and every transport report, log and scrub alike. Stateless; any thread.
namespace Brenvik::Util::ReplyInfo {

std::string LogUrl(const QUrl& url);
// Qt quotes the request URL, user info included, in its error texts.
QString WithoutPassword(QString text, const QUrl& url);
// `text` without the password of the answer's request, its final URL or the task's `requestUrl`.
QString ScrubbedText(const AnswerHead& answer, QString text, const QUrl& requestUrl);
// The answer's Last-Modified in seconds since 1970, or kNoLastModified.
long long LastModified(const AnswerHead& answer);
// Why an answer that ended without error still lacks bytes its Content-Length announced; empty if not.
QString ShortBodyError(const AnswerHead& answer, qint64 received);
DownloadReason Reason(DownloadReason::Category category, int httpStatus, const QString& message);
DownloadReason FileReason(const QString& what, const QString& path, const QString& systemError);
int HttpStatus(const QNetworkReply& reply);
DownloadReason::Category ErrorCategory(const QNetworkReply& reply);
// `error` is Qt's text without any password.
DownloadReason NetworkReason(const QNetworkReply& reply, const QString& error);
// The reason of an error status: the status with the server's phrase ("404 Not Found").
DownloadReason StatusReason(const AnswerHead& answer);
// Why an answer whose headers just arrived cannot be the file; empty when it can be.
QString RefusedAnswer(const AnswerHead& answer);
// Retry-After as delay-seconds or an HTTP date; nothing when absent or unreadable.
std::optional<std::chrono::milliseconds> RetryAfter(const AnswerHead& answer);
// What an attempt's result says of its last answer: status, URL, length, validators and, for a
// 2xx, the server's name for the file (`requestUrl`: the URL the download was asked for).
AttemptResult Describe(const AnswerHead& answer, const QUrl& requestUrl);
QByteArray IfModifiedSince(std::time_t cachedTime);

} // namespace Brenvik::Util::ReplyInfo
