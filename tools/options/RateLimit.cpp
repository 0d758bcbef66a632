/*
 * Matches the text against one pattern, then scales the number by a power of two chosen by its
 * suffix and rounds down to whole bytes.
 */
#include "tools/options/RateLimit.h"

#include <QRegularExpression>

#include <cmath>

namespace Brenvik::Fetch {

std::optional<qint64> RateLimit::BytesPerSecond(const QString& text)
{
    static const QRegularExpression shape(QStringLiteral("^([0-9]+(?:\\.[0-9]+)?|\\.[0-9]+)([kKmMgGtT]?)(?:[bB])?(?:/s)?$"));
    const QRegularExpressionMatch match = shape.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double number = match.captured(1).toDouble(&ok);
    if (!ok)
        return std::nullopt;
    int shift = 0;
    const QString unit = match.captured(2).toLower();
    switch (unit.isEmpty() ? '\0' : unit.at(0).toLatin1()) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    default: break;
    }
    // ldexp multiplies by 2^shift: "2.5m" gives 2.5 * 2^20 = 2621440.
    const double bytes = std::floor(std::ldexp(number, shift));
    // Rejecting infinity and anything above 2^62 keeps the cast to qint64 below in range.
    if (!std::isfinite(bytes) || bytes > std::ldexp(1.0, 62))
        return std::nullopt;
    // A fraction of a byte a second still limits: it is not "no limit".
    if (bytes < 1 && number > 0)
        return 1;
    return static_cast<qint64>(bytes);
}

} // namespace Brenvik::Fetch
