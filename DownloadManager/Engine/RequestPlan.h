#pragma once

#include "DownloadManager/ExtraRequestHeaders.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <ctime>

class QNetworkRequest;
class QUrl;

namespace Brenvik::Util {

// What every request of one download carries, whichever hop or attempt it is: the downloaders
// fill it, and BuildRequest turns it into the request for one URL. A plain value; one thread.
struct RequestPlan {
    QString userAgent;
    ExtraRequestHeaders extraHeaders; // the host's
    std::time_t ifModifiedSince = 0;  // 0: no conditional request
    qint64 rangeFrom = 0;             // > 0: only the bytes from here on
    QByteArray ifRange;               // with rangeFrom: the validator the bytes on disk came with
};

// The headers of every request for `url`, in the order they go out, whichever transport sends
// them. The host's Authorization, Cookie and Host go only to the origin of the download
// (`sameOrigin`); `cookies` (a Cookie header value, may be empty) are the download's own jar's
// for `url`; the body is asked for as the server holds it (no encoding).
QList<QPair<QByteArray, QByteArray>> RequestHeaders(const RequestPlan& plan, bool sameOrigin,
                                                    const QByteArray& cookies);

// The request for `url`, with RequestHeaders. The host's Authorization, Cookie and Host go only to the origin of the
// download (`sameOrigin`); `cookies` (a Cookie header value, may be empty) are the download's own
// jar's for `url`. Every request follows no redirection and neither loads nor saves cookies
// through its network manager: the download does both itself, so that nothing of one download
// can reach another through a manager they share.
// The request is marked with `sameOrigin` (GoesToOrigin), so that the download's own login
// answers the challenges of its origin only.
QNetworkRequest BuildRequest(const RequestPlan& plan, const QUrl& url, bool sameOrigin, const QByteArray& cookies);

// Whether BuildRequest made `request` for the download's origin.
bool GoesToOrigin(const QNetworkRequest& request);

} // namespace Brenvik::Util
