// The file-name cleaner against any name a server or a URL can carry.
#include "DownloadManager/SafeFileName.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QRegularExpression>

using Brenvik::Fuzz::AnyText;
using Brenvik::Fuzz::IsControl;

namespace {

// The device names of Windows, written out apart from the cleaner's own list.
bool IsDevice(const QString& name)
{
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|(COM|LPT)[1-9\u00B9\u00B2\u00B3]) *$"),
        QRegularExpression::CaseInsensitiveOption);
    return device.match(name.section(QLatin1Char('.'), 0, 0)).hasMatch();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString in = AnyText(data, size);
    const QString out = Brenvik::Util::SafeFileName(in);
    FUZZ_CHECK(Brenvik::Util::SafeFileName(out) == out, in);
    if (out.isEmpty()) {
        for (QChar c : in)
            FUZZ_CHECK(c == QLatin1Char(' ') || c == QLatin1Char('.'), in);
        return 0;
    }
    FUZZ_CHECK(out.toUtf8().size() <= 255, in);
    FUZZ_CHECK(QString::fromUtf8(out.toUtf8()) == out, in); // no lone surrogate
    FUZZ_CHECK(!out.startsWith(QLatin1Char('.')) && !out.startsWith(QLatin1Char(' ')), in);
    FUZZ_CHECK(!out.endsWith(QLatin1Char('.')) && !out.endsWith(QLatin1Char(' ')), in);
    FUZZ_CHECK(!IsDevice(out), in);
    for (QChar c : out) {
        FUZZ_CHECK(!IsControl(c.unicode()), in);
        FUZZ_CHECK(!QStringLiteral("/\\<>:\"|?*").contains(c), in);
    }
    return 0;
}
