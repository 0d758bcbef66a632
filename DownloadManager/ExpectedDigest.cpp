/*
 * Turns ALGORITHM=HEX text into a checked digest and back. Parse looks the name up in one table,
 * whose byte counts also fix the length of the hex, and leaves through Refuse whenever a check
 * fails. Name, length and digits are checked in that order, so the final decode sees only whole
 * bytes.
 */
#include "DownloadManager/ExpectedDigest.h"

#include <algorithm>

namespace Brenvik::Util {

namespace {

struct Known {
    const char* name;
    QCryptographicHash::Algorithm algorithm;
    int bytes;
};

constexpr Known kKnown[] = {
    {"sha256", QCryptographicHash::Sha256, 32},
    {"sha512", QCryptographicHash::Sha512, 64},
    {"sha1", QCryptographicHash::Sha1, 20},
    {"md5", QCryptographicHash::Md5, 16},
};

// Returns the empty result, so that Parse can set the message and leave in one statement.
std::optional<ExpectedDigest> Refuse(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

// Needed before decoding, since QByteArray::fromHex skips other characters silently and would give
// a shorter digest. True for empty text, which the length check has refused by then.
bool IsHex(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    });
}

} // namespace

std::optional<ExpectedDigest> ExpectedDigest::Parse(const QString& text, QString* error, const QString& what)
{
    const int equals = text.indexOf(QLatin1Char('='));
    // Zero is refused like -1: "=ab" names no algorithm.
    if (equals <= 0)
        return Refuse(error, QStringLiteral("a %1 is ALGORITHM=HEX, for instance sha256=...").arg(what));
    // " SHA-256 " becomes "sha256", the table's spelling.
    const QString name = text.left(equals).trimmed().toLower().remove(QLatin1Char('-'));
    const QString hex = text.mid(equals + 1).trimmed();
    for (const Known& known : kKnown) {
        if (name != QLatin1String(known.name))
            continue;
        // Two digits a byte: sha256 needs 32 * 2 = 64.
        if (hex.size() != known.bytes * 2)
            return Refuse(error, QStringLiteral("a %1 %2 has %3 hex digits, not %4")
                                     .arg(QLatin1String(known.name), what)
                                     .arg(known.bytes * 2)
                                     .arg(hex.size()));
        if (!IsHex(hex))
            return Refuse(error, QStringLiteral("the %1 %2 holds a character that is not a hex digit")
                                     .arg(QLatin1String(known.name), what));
        return ExpectedDigest{known.algorithm, QLatin1String(known.name), QByteArray::fromHex(hex.toLatin1())};
    }
    // Only the start of what was given: it may be long, or hold what a log should not.
    return Refuse(error, QStringLiteral("unknown %1 algorithm '%2' (sha256, sha512, sha1 or md5)")
                             .arg(what, text.left(std::min(equals, 20))));
}

QString ExpectedDigest::Text() const
{
    return name + QLatin1Char('=') + QString::fromLatin1(digest.toHex());
}

} // namespace Brenvik::Util
