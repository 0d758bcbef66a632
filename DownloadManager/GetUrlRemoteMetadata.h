#pragma once

#include "DownloadManager/Export.h"
#include "DownloadManager/ExtraRequestHeaders.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace Brenvik::Util {

struct UrlRemoteMetadata {
    QDateTime lastModified; // invalid when the server sent none
    qint64 size = 0;        // Content-Length; 0 when the server sent none
    // The last answer's HTTP status and its reason phrase ("404", "Not Found"), so that a caller
    // can say why the record is empty; 0 and empty when no answer came.
    int httpStatus = 0;
    QString reasonPhrase;
};

// The most redirections GetUrlRemoteMetadata follows; a larger maxRedirects counts as this.
constexpr int kMaxMetadataRedirects = 100;

// Asks the server for `url`'s Last-Modified time and size with HTTP HEAD, following at most
// `maxRedirects` redirections (at most kMaxMetadataRedirects; to http or https only, never from
// https to http). The request asks for the body unencoded, so the size is the file's as the server
// stores it. Blocks the calling thread in a local event loop, at most `timeoutMs` per request.
// Every failure gives the empty record.
BRENVIK_DM_EXPORT UrlRemoteMetadata GetUrlRemoteMetadata(const QString& url, int timeoutMs, int maxRedirects);
// The same, each request sent with `userAgent` (Qt's own when empty) and `extraHeaders`, whose
// origin-bound ones (ExtraRequestHeaders::IsOriginBound) only to the origin of `url`.
BRENVIK_DM_EXPORT UrlRemoteMetadata GetUrlRemoteMetadata(const QString& url, int timeoutMs, int maxRedirects,
                                                         const QString& userAgent,
                                                         const ExtraRequestHeaders& extraHeaders);

} // namespace Brenvik::Util
