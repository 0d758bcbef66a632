/*
 * Turns a checksum argument into an algorithm and raw digest bytes, or into nullopt with a
 * one-line reason. Parse splits the text at the first equals sign, looks the name up in a fixed
 * table and checks the digits against that row before decoding them. Failures go through one
 * helper that stores the message when the caller wants it.
 */
#include "tools/options/ExpectedChecksum.h"

#include <algorithm>

namespace Brenvik::Fetch {

namespace {

struct Known {
    const char* name;
    QCryptographicHash::Algorithm algorithm;
    // Length of the raw digest; the text form has twice as many digits, so 32 here requires 64.
    int bytes;
};

constexpr Known kKnown[] = {
    {"sha256", QCryptographicHash::Sha256, 32},
    {"sha512", QCryptographicHash::Sha512, 64},
    {"sha1", QCryptographicHash::Sha1, 20},
    {"md5", QCryptographicHash::Md5, 16},
};

std::optional<ExpectedChecksum> Refuse(QString* error, const QString& why)
{
    if (error != nullptr)
        *error = why;
    return std::nullopt;
}

} // namespace

std::optional<ExpectedChecksum> ExpectedChecksum::Parse(const QString& text, QString* error)
{
    const int equals = text.indexOf(QLatin1Char('='));
    // Catches both a missing sign (-1) and an empty name (0).
    if (equals <= 0)
        return Refuse(error, QStringLiteral("a checksum is ALGORITHM=HEX, for instance sha256=..."));
    const QString name = text.left(equals).trimmed().toLower().remove(QLatin1Char('-'));
    const QString hex = text.mid(equals + 1).trimmed();
    for (const Known& known : kKnown) {
        if (name != QLatin1String(known.name))
            continue;
        if (hex.size() != known.bytes * 2)
            return Refuse(error, QStringLiteral("a %1 checksum has %2 hex digits, not %3")
                                     .arg(QLatin1String(known.name))
                                     .arg(known.bytes * 2)
                                     .arg(hex.size()));
        // QByteArray::fromHex skips characters it does not know, so without this check a bad digit
        // would yield a shorter digest instead of an error.
        for (const QChar c : hex) {
            if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                  (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
                return Refuse(error, QStringLiteral("the %1 checksum holds a character that is not a hex digit")
                                         .arg(QLatin1String(known.name)));
        }
        ExpectedChecksum expected;
        expected.algorithm = known.algorithm;
        expected.algorithmName = QLatin1String(known.name);
        expected.digest = QByteArray::fromHex(hex.toLatin1());
        return expected;
    }
    return Refuse(error, QStringLiteral("unknown checksum algorithm '%1' (sha256, sha512, sha1 or md5)")
                             .arg(text.left(std::min<int>(equals, 20))));
}

} // namespace Brenvik::Fetch
