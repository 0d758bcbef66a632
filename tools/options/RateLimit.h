#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace Brenvik::Fetch {

// Reads a rate as curl's and wget's --limit-rate take it: bytes a second, a decimal number with an
// optional suffix k, m, g or t (either case, 1024-based) and an optional trailing "b" or "/s":
// "500k", "1M", "2.5m". 0 means no limit. nullopt for anything else or beyond 2^62. Pure.
class RateLimit {
public:
    static std::optional<qint64> BytesPerSecond(const QString& text);
};

} // namespace Brenvik::Fetch
