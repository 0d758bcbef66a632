// Text bound for the terminal: nothing printable is a control character, and cutting keeps the
// width asked for.
#include "tests/fuzz/FuzzCheck.h"
#include "tools/terminal/TextWidth.h"

#include <QCoreApplication>

#include <clocale>

using Brenvik::Fetch::TextWidth;
using Brenvik::Fuzz::AnyText;
using Brenvik::Fuzz::IsControl;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A program starts in the plain "C" locale, so the UTF-8 one has to be set here, before the
    // first input runs.
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the width, 0 to 63, and the rest is the text: a byte of 200 asks for 8
    // columns.
    const int columns = data[0] % 64;
    const QString text = AnyText(data + 1, size - 1);

    const QString printable = TextWidth::Printable(text);
    for (QChar c : printable)
        FUZZ_CHECK(!IsControl(c.unicode()), text);
    FUZZ_CHECK(TextWidth::Printable(printable) == printable, text);
    const int width = TextWidth::Columns(printable);
    FUZZ_CHECK(width >= 0, text);

    // Text that fits must come back unchanged. The upper bound is checked only with room for the
    // ellipsis and two columns more: from 3 columns up if the ellipsis takes one.
    const QString cut = TextWidth::CutMiddle(printable, columns);
    if (width <= columns)
        FUZZ_CHECK(cut == printable, text);
    else if (columns >= TextWidth::Columns(TextWidth::Ellipsis()) + 2)
        FUZZ_CHECK(TextWidth::Columns(cut) <= columns, text);
    // Padding never shortens: at 8 columns a width of 5 becomes 8 and a width of 10 stays 10.
    FUZZ_CHECK(TextWidth::Columns(TextWidth::PadRight(printable, columns)) == std::max(width, columns), text);
    FUZZ_CHECK(TextWidth::Columns(TextWidth::PadLeft(printable, columns)) == std::max(width, columns), text);
    return 0;
}
