// Headers a host or -H adds: what is taken reaches the request as given, on one line each.
#include "DownloadManager/ExtraRequestHeaders.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QNetworkRequest>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Headers separated by NUL bytes, each "name:value" split at its first ':'.
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    Brenvik::Util::ExtraRequestHeaders headers;
    for (const QByteArray& header : input.split('\0')) {
        const int colon = header.indexOf(':');
        const QByteArray name = colon < 0 ? header : header.left(colon);
        const QByteArray value = colon < 0 ? QByteArray() : header.mid(colon + 1);
        if (!headers.Set(name, value))
            continue;
        FUZZ_CHECK(!Brenvik::Util::ExtraRequestHeaders::IsReserved(name), QString::fromLatin1(header));
        FUZZ_CHECK(!value.contains('\r') && !value.contains('\n') && !value.contains('\0'),
                   QString::fromLatin1(header));
        for (char c : name)
            FUZZ_CHECK(uchar(c) > 0x20 && uchar(c) < 0x7F && c != ':', QString::fromLatin1(header));
    }
    // Qt parses a Last-Modified it is given, and its date parser reads past the end of "," or
    // "Sunday," (a fault of Qt's own): such a request header would only find that again.
    for (const auto& header : headers.Headers())
        if (header.first.compare("last-modified", Qt::CaseInsensitive) == 0)
            return 0;
    QNetworkRequest request;
    headers.ApplyTo(request);
    for (const auto& header : headers.Headers())
        FUZZ_CHECK(request.hasRawHeader(header.first), QString::fromLatin1(input));
    return 0;
}
