#pragma once

#include <QUrl>

namespace Brenvik::Util {

// Where a redirection named by `location` (a valid URL, possibly relative) in the answer to
// `requestUrl` may lead: the location resolved against `requestUrl`, when it is http or https and
// does not go from https to http; otherwise an empty QUrl, which the caller must not follow.
// Internal to the library: not installed, not exported.
QUrl RedirectTarget(const QUrl& requestUrl, const QUrl& location);

} // namespace Brenvik::Util
