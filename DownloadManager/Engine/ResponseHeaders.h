#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QtGlobal>

#include <chrono>
#include <optional>

// Readers of the header values a server sends, taken raw as they came off the wire. They trust
// nothing in the value: every number is checked before any arithmetic, and a value that cannot be
// read is reported as such instead of being guessed at. Stateless and free of the network classes,
// so that they can be fed any bytes; any thread.
namespace Brenvik::Util::ResponseHeaders {

// "bytes first-last/total" or, with an unknown range, "bytes */total" (first and last -1).
struct ContentRange {
    qint64 first = -1;
    qint64 last = -1;
    qint64 total = -1;
};

// Content-Range of a 206 or a 416. Nothing unless first <= last < total (so last + 1 cannot
// overflow) or the span is "*"; an unknown total ("/*") is not accepted either, since a part of
// a file of unknown size cannot be checked against the bytes on disk.
std::optional<ContentRange> ParseContentRange(const QByteArray& value);

// Content-Length: a run of decimal digits that fits in 63 bits, possibly repeated as a
// comma-separated list of the same number (as several identical headers are joined). Nothing for
// anything else: a sign, letters, "5 5", two different numbers, too many digits, an empty value.
std::optional<qint64> ParseContentLength(const QByteArray& value);

// What a Retry-After asks for.
struct RetryAfter {
    std::chrono::milliseconds delay{0}; // never negative; a wait too long to count saturates
    bool readable = false;              // false: the value was neither delay-seconds nor a date
};

// Retry-After as delay-seconds or an HTTP date (relative to `nowUtc`). An empty value is absent
// (nothing); a value that is there but unreadable gives readable false. A number too large for
// any clock still means "wait very long", never "no wait asked".
std::optional<RetryAfter> ParseRetryAfter(const QByteArray& value, const QDateTime& nowUtc);

// Most bytes a validator may have; a longer one is no server's honest answer.
constexpr int kMaxValidatorBytes = 1024;

// Whether `value` can be sent back in If-Range and kept on disk: not empty, bounded, and free of
// control bytes (a CR or LF in it would become a header of its own).
bool IsSafeValidator(const QByteArray& value);

// The ETag when it is strong and safe (see IsSafeValidator), trimmed; empty for a weak one, an
// unsafe one or none.
QByteArray StrongETag(const QByteArray& value);

// Last-Modified when safe to keep as a validator, trimmed; empty otherwise.
QByteArray SafeLastModified(const QByteArray& value);

} // namespace Brenvik::Util::ResponseHeaders
