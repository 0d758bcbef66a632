#pragma once

#include "DownloadManager/Export.h"

namespace Brenvik::Util {

// What carries a resumable download's requests: Qt's network stack, or libcurl's multi interface
// where the library was built with it (fewer system calls and less memory per request).
enum class Transport {
    QtNetwork,
    Curl,
};

// Whether `transport` is built into this library; a downloader asked for one that is not uses
// Qt's network stack, with a warning in the log.
BRENVIK_DM_EXPORT bool TransportAvailable(Transport transport);

} // namespace Brenvik::Util
