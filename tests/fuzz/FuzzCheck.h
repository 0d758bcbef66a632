#pragma once

// What every fuzz target shares: a failed property is a finding, reported with the input's text
// and ended by abort, so that libFuzzer keeps the input as a crash.
#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, text)                                                                                    \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n  on: %s\n", #condition, __FILE__, __LINE__,            \
                         QString(text).toUtf8().toPercentEncoding(" /:@.-_~").constData());                            \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace Brenvik::Fuzz {

// The input as UTF-16 code units when its first byte is odd (lone surrogates and any code unit
// a QString can hold), else as UTF-8 (what a file or the network gives).
inline QString AnyText(const uint8_t* data, size_t size)
{
    if (size == 0)
        return {};
    if (data[0] % 2 == 1)
        return QString(reinterpret_cast<const QChar*>(data + 1), int((size - 1) / 2));
    return QString::fromUtf8(reinterpret_cast<const char*>(data + 1), int(size - 1));
}

inline bool IsControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace Brenvik::Fuzz
