// The readers of a server's Content-Range, Content-Length, Retry-After and validators, each fed
// the same raw value: what they accept is in range, and a validator kept is safe to send back.
#include "DownloadManager/Engine/ResponseHeaders.h"
#include "tests/fuzz/FuzzCheck.h"

namespace Headers = Brenvik::Util::ResponseHeaders;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char*>(data), int(size));
    const QString text = QString::fromLatin1(value);

    if (const auto range = Headers::ParseContentRange(value)) {
        FUZZ_CHECK(range->total >= 0, text);
        if (range->first != -1 || range->last != -1)
            FUZZ_CHECK(0 <= range->first && range->first <= range->last && range->last < range->total, text);
    }
    if (const auto length = Headers::ParseContentLength(value))
        FUZZ_CHECK(*length >= 0, text);
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1798761600, Qt::UTC);
    if (const auto retry = Headers::ParseRetryAfter(value, now))
        FUZZ_CHECK(retry->delay.count() >= 0, text);

    if (Headers::IsSafeValidator(value)) {
        FUZZ_CHECK(!value.isEmpty() && value.size() <= Headers::kMaxValidatorBytes, text);
        for (char c : value)
            FUZZ_CHECK(uchar(c) >= 0x20 && uchar(c) != 0x7F, text);
    }
    for (const QByteArray& kept : {Headers::StrongETag(value), Headers::SafeLastModified(value)})
        if (!kept.isEmpty())
            FUZZ_CHECK(Headers::IsSafeValidator(kept), text);
    const QByteArray etag = Headers::StrongETag(value);
    FUZZ_CHECK(!etag.startsWith("W/"), text);
    return 0;
}
