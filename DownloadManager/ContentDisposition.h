#pragma once

#include "DownloadManager/Export.h"

#include <QByteArray>
#include <QString>

namespace Brenvik::Util {

// The file name a Content-Disposition header value offers (RFC 6266): the extended `filename*`
// (RFC 8187: UTF-8 or ISO-8859-1, percent-encoded) when it decodes, else the plain `filename`,
// quoted or not. Returns the name as the server gave it, path and all, or an empty string when the
// value offers none or is malformed; the caller cleans it with SafeFileName before using it. A
// parameter given twice makes the header ambiguous, so that parameter counts as absent.
// Pure; any thread.
BRENVIK_DM_EXPORT QString ContentDispositionFileName(const QByteArray& headerValue);

} // namespace Brenvik::Util
