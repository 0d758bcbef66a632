#pragma once

#include "DownloadManager/DownloadReason.h"

#include <QString>

namespace Brenvik::Fetch {

// What follows "failed: " on the line a failed download leaves, in the words people know:
// "404 Not Found", "connection refused", "cannot write /path: No space left on device". Never a
// password. Pure; any thread.
QString FailureText(const Brenvik::Util::DownloadReason& reason);

// The standard phrase of an HTTP status ("Not Found"), or empty for a status without one.
QString HttpStatusPhrase(int status);

} // namespace Brenvik::Fetch
