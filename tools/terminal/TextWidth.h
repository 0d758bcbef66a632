#pragma once

#include <QString>

namespace Brenvik::Fetch {

// Text as a terminal lays it out: widths in columns, not characters, so that a line of CJK or
// combined characters fits where it is drawn. Follows the C library's wcwidth under the current
// LC_CTYPE (QCoreApplication sets it from the environment); where that knows no answer (a locale
// that is not UTF-8 says -1 for everything past ASCII) a built-in table of wide and zero-width
// characters stands in. Stateless; safe on any thread that does not change the locale meanwhile.
class TextWidth {
public:
    // Columns of one code point: 0, 1 or 2. Control characters count 0 (Printable replaces them).
    static int CodePointColumns(char32_t codePoint);
    static int Columns(const QString& text);

    // `text` with every control character (C0, DEL, C1) replaced by '?': a name from a server must
    // not move the cursor or start an escape sequence. Where the output encoding cannot carry a
    // character, it becomes the '?' that the encoder would write, so that its width is counted right.
    static QString Printable(const QString& text);

    // `text` cut to at most `columns` by taking characters out of its middle and putting an
    // ellipsis there, so that both the start and the extension stay; never splits a character from
    // its combining marks. Text that fits comes back unchanged.
    static QString CutMiddle(const QString& text, int columns);
    // `text` followed by spaces up to `columns` (never cut).
    static QString PadRight(const QString& text, int columns);
    static QString PadLeft(const QString& text, int columns);

    // "…" where the output is UTF-8, "..." elsewhere.
    static QString Ellipsis();
};

} // namespace Brenvik::Fetch
