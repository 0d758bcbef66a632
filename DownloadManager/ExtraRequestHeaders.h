#pragma once

#include "DownloadManager/Export.h"

#include <QByteArray>
#include <QList>
#include <QPair>

class QNetworkRequest;

namespace Brenvik::Util {

// Request headers a host adds to what the library sends (the downloader's GET, the metadata
// query's HEAD), for instance an Authorization or a Cookie. The headers the library sets for its
// own logic are reserved and cannot be added: User-Agent (the customization manager's), the
// conditional headers and Range (the cache's If-Modified-Since and the whole-file body depend on
// them), Accept-Encoding (the body is saved as the server stores it) and the connection's framing
// (Connection, Content-Length, Transfer-Encoding, TE, Upgrade). A name given again replaces the
// earlier value. A plain value, copied freely; any thread.
class ExtraRequestHeaders {
public:
    using Header = QPair<QByteArray, QByteArray>;

    // Adds `name: value`; false, and nothing added, for a reserved name, a name that is not an
    // HTTP token, or a value with CR, LF or NUL in it.
    BRENVIK_DM_EXPORT bool Set(const QByteArray& name, const QByteArray& value);
    const QList<Header>& Headers() const { return m_headers; }
    bool IsEmpty() const { return m_headers.isEmpty(); }
    // Puts every header on `request`.
    BRENVIK_DM_EXPORT void ApplyTo(QNetworkRequest& request) const;

    // Case-insensitive.
    BRENVIK_DM_EXPORT static bool IsReserved(const QByteArray& name);
    // Authorization, Cookie and Host, in any case: what identifies the user to a site. The library
    // sends them only to the origin (scheme, host and port) of the URL a download or a metadata
    // query was asked for, never to another one a redirection leads to.
    BRENVIK_DM_EXPORT static bool IsOriginBound(const QByteArray& name);

private:
    QList<Header> m_headers; // in the order first set
};

} // namespace Brenvik::Util
