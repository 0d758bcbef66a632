#pragma once

#include "DownloadManager/DownloadReason.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <ctime>
#include <string>

class QNetworkReply;

// What the library's downloaders read from a reply and how they word it; shared so that both
// report, log and scrub alike. Stateless; any thread.
namespace Brenvik::Util::ReplyInfo {

std::string LogUrl(const QUrl& url);
// Qt quotes the request URL, user info included, in its error texts.
QString WithoutPassword(QString text, const QUrl& url);
// `text` without the password of the reply's request, its final URL or the task's `requestUrl`.
QString ScrubbedText(const QNetworkReply& reply, QString text, const QUrl& requestUrl);
// The reply's Last-Modified in seconds since 1970, or kNoLastModified.
long long LastModified(const QNetworkReply& reply);
// Why a reply that ended without error still lacks bytes its Content-Length announced; empty if not.
QString ShortBodyError(const QNetworkReply& reply, qint64 received);
DownloadReason Reason(DownloadReason::Category category, int httpStatus, const QString& message);
DownloadReason FileReason(const QString& what, const QString& path, const QString& systemError);
int HttpStatus(const QNetworkReply& reply);
DownloadReason::Category ErrorCategory(const QNetworkReply& reply);
// `error` is Qt's text without any password.
DownloadReason NetworkReason(const QNetworkReply& reply, const QString& error);
// Why an answer whose headers just arrived cannot be the file; empty when it can be.
QString RefusedAnswer(const QNetworkReply& reply);
QByteArray IfModifiedSince(std::time_t cachedTime);

} // namespace Brenvik::Util::ReplyInfo
