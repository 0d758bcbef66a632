#include "DownloadManager/SafeFileName.h"

#include <QStringList>

namespace Brenvik::Util {

namespace {

constexpr int kMaxNameBytes = 255;     // NAME_MAX on Linux file systems, in UTF-8 bytes
constexpr int kMaxExtensionBytes = 32; // a longer "extension" is no extension worth keeping

bool IsIllegal(char16_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    switch (c) {
    case '/':
    case '\\':
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
    case '?':
    case '*': return true;
    default: return false;
    }
}

void TrimTrailingDotsAndSpaces(QString& name)
{
    int end = name.size();
    while (end > 0 && (name[end - 1] == QLatin1Char('.') || name[end - 1] == QLatin1Char(' ')))
        --end;
    name.truncate(end);
}

// Windows opens the device instead of the file for these, whatever the extension ("con.txt") and
// with spaces before the dot ("aux .log").
bool IsDeviceName(const QString& name)
{
    QString base = name.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    static const QStringList kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (kNames.contains(base))
        return true;
    if (base.size() != 4 || !(base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))))
        return false;
    const char16_t digit = base[3].unicode();
    return (digit >= '1' && digit <= '9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3';
}

int Utf8Length(uint codePoint)
{
    return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

// The longest prefix of `text` (whole code points) that fits in `budget` UTF-8 bytes.
QString Utf8Prefix(const QString& text, int budget)
{
    int bytes = 0;
    int i = 0;
    while (i < text.size()) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const uint codePoint = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        bytes += Utf8Length(codePoint);
        if (bytes > budget)
            break;
        i += pair ? 2 : 1;
    }
    return text.left(i);
}

// At most kMaxNameBytes of UTF-8, keeping a short extension; never empty for a non-empty `name`
// that starts with neither a space nor a dot.
QString Shorten(const QString& name)
{
    if (name.toUtf8().size() <= kMaxNameBytes)
        return name;
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 ? name.mid(dot) : QString();
    if (extension.toUtf8().size() > kMaxExtensionBytes)
        extension.clear();
    const QString stem = extension.isEmpty() ? name : name.left(dot);
    QString shortened = Utf8Prefix(stem, kMaxNameBytes - extension.toUtf8().size());
    if (extension.isEmpty())
        TrimTrailingDotsAndSpaces(shortened);
    return shortened + extension;
}

} // namespace

QString SafeFileName(const QString& name)
{
    QString safe;
    safe.reserve(name.size());
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        if (c.isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            safe += c;
            safe += name[++i];
        } else if (c.isSurrogate() || IsIllegal(c.unicode())) {
            safe += QLatin1Char('_'); // a lone surrogate has no UTF-8 form
        } else {
            safe += c;
        }
    }
    // Leading spaces would let a cut leave nothing but spaces, which the trim then removes.
    int start = 0;
    while (start < safe.size() && safe[start] == QLatin1Char(' '))
        ++start;
    safe.remove(0, start);
    TrimTrailingDotsAndSpaces(safe); // also turns "." and ".." into nothing
    if (safe.isEmpty())
        return safe;
    // A hidden file is one the user does not see arrive: ".bashrc" from a server becomes "_bashrc".
    if (safe[0] == QLatin1Char('.'))
        safe[0] = QLatin1Char('_');
    // The cut can uncover a device name ("COM1" followed by spaces), so the test comes after it,
    // and the '_' it adds may call for one more cut, which cannot uncover another: none starts with '_'.
    safe = Shorten(safe);
    if (IsDeviceName(safe))
        safe = Shorten(QLatin1Char('_') + safe);
    return safe;
}

} // namespace Brenvik::Util
