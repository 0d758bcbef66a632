#include "DownloadManager/Engine/ResponseHeaders.h"

#include <QList>
#include <QLocale>
#include <QString>

#include <algorithm>
#include <limits>

namespace Brenvik::Util::ResponseHeaders {

namespace {

bool IsOptionalWhitespace(char c)
{
    return c == ' ' || c == '\t';
}

QByteArray TrimmedOws(const QByteArray& value)
{
    int begin = 0;
    int end = value.size();
    while (begin < end && IsOptionalWhitespace(value.at(begin)))
        ++begin;
    while (end > begin && IsOptionalWhitespace(value.at(end - 1)))
        --end;
    return value.mid(begin, end - begin);
}

// Decimal digits only, no sign, no space; nothing when empty or beyond 63 bits.
std::optional<qint64> Digits(const QByteArray& text)
{
    if (text.isEmpty())
        return std::nullopt;
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        if (value > (kMax - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

std::optional<ContentRange> ParseContentRange(const QByteArray& value)
{
    const QByteArray text = TrimmedOws(value);
    if (!text.startsWith("bytes "))
        return std::nullopt;
    const QByteArray rest = TrimmedOws(text.mid(6));
    const int slash = rest.indexOf('/');
    if (slash < 0)
        return std::nullopt;
    const std::optional<qint64> total = Digits(rest.mid(slash + 1));
    if (!total)
        return std::nullopt;
    ContentRange range;
    range.total = *total;
    const QByteArray span = rest.left(slash);
    if (span == "*")
        return range;
    const int dash = span.indexOf('-');
    if (dash <= 0)
        return std::nullopt;
    const std::optional<qint64> first = Digits(span.left(dash));
    const std::optional<qint64> last = Digits(span.mid(dash + 1));
    // last < total keeps last + 1 within range for every caller.
    if (!first || !last || *first > *last || *last >= *total)
        return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

std::optional<qint64> ParseContentLength(const QByteArray& value)
{
    std::optional<qint64> length;
    for (const QByteArray& item : value.split(',')) {
        const std::optional<qint64> n = Digits(TrimmedOws(item));
        if (!n || (length && *length != *n))
            return std::nullopt;
        length = n;
    }
    return length;
}

std::optional<RetryAfter> ParseRetryAfter(const QByteArray& value, const QDateTime& nowUtc)
{
    using std::chrono::milliseconds;
    const QByteArray text = TrimmedOws(value);
    if (text.isEmpty())
        return std::nullopt;
    RetryAfter answer;
    const bool allDigits =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (allDigits) {
        // Beyond what any cap allows, a longer wait changes nothing: saturate instead of failing.
        constexpr qint64 kMaxSeconds = std::numeric_limits<qint64>::max() / 1000;
        const std::optional<qint64> seconds = Digits(text);
        answer.delay = milliseconds((seconds && *seconds < kMaxSeconds ? *seconds : kMaxSeconds) * 1000);
        answer.readable = true;
        return answer;
    }
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(text).simplified(),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    if (!date.isValid())
        return answer;
    date.setTimeSpec(Qt::UTC);
    answer.delay = milliseconds(std::max<qint64>(0, nowUtc.msecsTo(date)));
    answer.readable = true;
    return answer;
}

bool IsSafeValidator(const QByteArray& value)
{
    if (value.isEmpty() || value.size() > kMaxValidatorBytes)
        return false;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

QByteArray StrongETag(const QByteArray& value)
{
    const QByteArray etag = TrimmedOws(value);
    if (etag.startsWith("W/") || !IsSafeValidator(etag))
        return {};
    return etag;
}

QByteArray SafeLastModified(const QByteArray& value)
{
    const QByteArray date = TrimmedOws(value);
    return IsSafeValidator(date) ? date : QByteArray();
}

} // namespace Brenvik::Util::ResponseHeaders
