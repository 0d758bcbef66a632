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
    for (int i = 0; i < out.size(); ++i) {
        const bool pair = out[i].isHighSurrogate() && i + 1 < out.size() && out[i + 1].isLowSurrogate();
        FUZZ_CHECK(pair || !out[i].isSurrogate(), in); // a lone one has no UTF-8 form
        i += pair ? 1 : 0;
    }
    FUZZ_CHECK(!out.startsWith(QLatin1Char('.')) && !out.startsWith(QLatin1Char(' ')), in);
    FUZZ_CHECK(!out.endsWith(QLatin1Char('.')) && !out.endsWith(QLatin1Char(' ')), in);
    FUZZ_CHECK(!IsDevice(out), in);
    for (QChar c : out) {
        FUZZ_CHECK(!IsControl(c.unicode()), in);
        FUZZ_CHECK(!QStringLiteral("/\\<>:\"|?*").contains(c), in);
    }
    return 0;
}
