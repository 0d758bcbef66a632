// The readers of a server's header values, fed what hostile or broken servers send.
#include "DownloadManager/Engine/ResponseHeaders.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace Brenvik::Util::ResponseHeaders {
namespace {

using std::chrono::milliseconds;

// A range is readable only with plain digits, first <= last and last < total. The form with a star
// for the range has a total but no bytes, told as -1 for first and last; a star for the total is
// refused.
TEST(ResponseHeadersTest, ContentRangeIsReadOnlyWhenItsNumbersHoldTogether)
{
    struct Case {
        const char* value;
        bool readable;
        qint64 first, last, total;
    };
    const Case cases[] = {
        {"bytes 0-499/1000", true, 0, 499, 1000},
        {"bytes 500-999/1000", true, 500, 999, 1000},
        {"  bytes 500-999/1000\t", true, 500, 999, 1000},
        {"bytes */1000", true, -1, -1, 1000},
        {"bytes 0-0/1", true, 0, 0, 1},
        // last + 1 would overflow; and a range past the total is no part of that file.
        {"bytes 100-9223372036854775807/5", false, 0, 0, 0},
        {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806, 9223372036854775807},
        {"bytes 0-99999999999999999999/5", false, 0, 0, 0},
        {"bytes 0-10/99999999999999999999", false, 0, 0, 0},
        {"bytes 0-1000/1000", false, 0, 0, 0},
        {"bytes 500-499/1000", false, 0, 0, 0},
        {"bytes -1-5/10", false, 0, 0, 0},
        {"bytes +1-5/10", false, 0, 0, 0},
        {"bytes 1-+5/10", false, 0, 0, 0},
        {"bytes 0-5/*", false, 0, 0, 0},
        {"bytes 0-5/-10", false, 0, 0, 0},
        {"bytes 0-5", false, 0, 0, 0},
        {"bytes 0 -5/10", false, 0, 0, 0},
        {"items 0-5/10", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"bytes /", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<ContentRange> range = ParseContentRange(QByteArray(c.value));
        // Stops the test on a mismatch, so the number checks below run only for rows that are
        // meant to be readable.
        ASSERT_EQ(range.has_value(), c.readable);
        if (range) {
            EXPECT_EQ(range->first, c.first);
            EXPECT_EQ(range->last, c.last);
            EXPECT_EQ(range->total, c.total);
        }
    }
}

TEST(ResponseHeadersTest, ContentLengthIsDigitsOrNothing)
{
    struct Case {
        const char* value;
        qint64 length; // -1: malformed
    };
    // The largest qint64 is still a length, and one more is malformed instead of wrapping round. A
    // repeated header counts when its values agree, as in "5, 5", and not when they differ, as in
    // "5, 6".
    const Case cases[] = {
        {"0", 0},
        {"1000", 1000},
        {" 1000 ", 1000},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"5, 5", 5}, // the same header twice, as joined
        {"-5", -1},
        {"abc", -1},
        {"5 5", -1},
        {"5, 6", -1},
        {"12345678901234567890", -1},
        {"9223372036854775808", -1},
        {"+5", -1},
        {"0x10", -1},
        {"", -1},
        {",", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<qint64> length = ParseContentLength(QByteArray(c.value));
        // An empty result becomes -1, which works as the mark for malformed because no readable
        // row expects a negative length.
        EXPECT_EQ(length.value_or(-1), c.length);
    }
}

// Three results are kept apart: no value for a blank header, a value marked unreadable for
// nonsense, and a delay. Too many digits still count as a readable, very long wait.
TEST(ResponseHeadersTest, RetryAfterTellsAbsentFromUnreadableAndSaturatesHugeWaits)
{
    // A fixed clock makes the date rows exact: 12:00:30 is 30000 ms ahead, while 11:00:00 has
    // passed and gives 0.
    const QDateTime now(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);
    // The largest whole number of seconds that fits in milliseconds: 9223372036854775807 / 1000 *
    // 1000 is 9223372036854775000.
    constexpr qint64 kSaturated = std::numeric_limits<qint64>::max() / 1000 * 1000;
    struct Case {
        const char* value;
        bool present;
        bool readable;
        qint64 ms;
    };
    const Case cases[] = {
        {"", false, false, 0},
        {"   ", false, false, 0},
        {"0", true, true, 0},
        {"600", true, true, 600000},
        {" 600 ", true, true, 600000},
        {"12345678901234567890", true, true, kSaturated},
        {"99999999999999999999999999999", true, true, kSaturated},
        {"Sun, 01 Mar 2026 12:00:30 GMT", true, true, 30000},
        {"Sun, 01 Mar 2026 11:00:00 GMT", true, true, 0}, // in the past: no wait
        {"-5", true, false, 0},
        {"soon", true, false, 0},
        {"1.5", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::optional<RetryAfter> asked = ParseRetryAfter(QByteArray(c.value), now);
        ASSERT_EQ(asked.has_value(), c.present);
        if (asked) {
            EXPECT_EQ(asked->readable, c.readable);
            EXPECT_EQ(asked->delay.count(), c.ms);
        }
    }
}

// A kept validator is sent back in a request header, where a line break would start another
// header. A refused one comes back empty, as does a weak ETag, which cannot vouch for identical
// bytes.
TEST(ResponseHeadersTest, ValidatorsWithControlBytesAreNeverKept)
{
    struct Case {
        std::string etag;
        std::string strong; // what StrongETag keeps
    };
    // The row with a zero byte passes its length, 5, because a plain C string would end at that
    // byte. The long row is over the limit by its two quotes.
    const Case cases[] = {
        {"\"v1\"", "\"v1\""},
        {"  \"v1\" ", "\"v1\""},
        {"W/\"v1\"", ""},
        {"", ""},
        {std::string("\"a\rX-Evil: 1\""), ""},
        {std::string("\"a\nX-Evil: 1\""), ""},
        {std::string("\"a\0b\"", 5), ""},
        {"\"a\x1b[2J\"", ""},
        {"\"a\x7f\"", ""},
        {"\"" + std::string(kMaxValidatorBytes, 'x') + "\"", ""},
        {"\"\xc3\xa9\"", "\"\xc3\xa9\""}, // bytes above ASCII are no control bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.etag.substr(0, 40));
        // Pointer and length together carry an embedded zero byte into the QByteArray.
        const QByteArray etag(c.etag.data(), static_cast<int>(c.etag.size()));
        EXPECT_EQ(StrongETag(etag).toStdString(), c.strong);
    }
    EXPECT_EQ(SafeLastModified(" Wed, 21 Oct 2015 07:28:00 GMT").toStdString(), "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_TRUE(SafeLastModified("Wed, 21 Oct 2015\r\nX-Evil: 1").isEmpty());
    EXPECT_FALSE(IsSafeValidator(QByteArray()));
    // The limit itself is still accepted and one byte more is not; an empty validator is refused
    // too.
    EXPECT_TRUE(IsSafeValidator(QByteArray(kMaxValidatorBytes, 'x')));
    EXPECT_FALSE(IsSafeValidator(QByteArray(kMaxValidatorBytes + 1, 'x')));
}

} // namespace
} // namespace Brenvik::Util::ResponseHeaders
