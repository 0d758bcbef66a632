#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace Brenvik::Util {

// A token bucket of bytes: it fills at the rate, holds at most a quarter of a second of it, and
// hands out what it holds. One per download, and one a manager shares among all its downloads.
// Takers that share it name themselves: those it refused are then served in the order they were
// refused, instead of whoever asks first after each refill, which could starve the others.
// Any thread may call any member; m_mutex guards the rate, the tokens, the time of the last fill
// and the queue of refused takers.
class RateLimiter {
public:
    // Time since an arbitrary origin that never goes back; injected so that tests are not timed.
    using Clock = std::function<std::chrono::nanoseconds()>;

    // A grant is never smaller than this while more is wanted, unless the burst itself is: reads of
    // a few bytes each would cost more than they pace.
    static constexpr qint64 kMinGrant = 4 << 10;

    // 0 bytes per second: no limit. An empty clock reads the steady clock.
    explicit RateLimiter(qint64 bytesPerSecond = 0, Clock clock = {});

    // Takes effect at once, for what is taken from now on; the bucket keeps what it holds, up to
    // the new burst. 0 or less: no limit.
    void SetRate(qint64 bytesPerSecond);
    qint64 Rate() const;
    // The most the bucket holds: the first read after a pause may be this large.
    qint64 Burst() const;

    // How many of `wanted` bytes may be read now, without taking them (for a bucket of one taker).
    qint64 Available(qint64 wanted);
    // Takes up to `wanted` bytes and returns how many: all of them without a limit, else what the
    // bucket holds, or 0 while it holds less than a useful grant or while takers refused earlier
    // wait for it. `taker`: who asks, null for a bucket of one taker.
    qint64 Take(qint64 wanted, const void* taker = nullptr);
    // Gives back bytes taken but not used (another limiter refused them).
    void Return(qint64 bytes);
    // After a refusal: when asking again for `wanted` bytes can succeed (after the takers ahead of
    // `taker` have had theirs); 0 without a limit.
    std::chrono::milliseconds RetryAfter(qint64 wanted, const void* taker = nullptr);
    // A taker that stops taking leaves the queue at once instead of when its claim lapses.
    void Forget(const void* taker);

private:
    // A refused taker's place in the queue; it lapses when the taker does not come back in time
    // (its download paused or ended), so that it cannot hold the others back.
    struct Claim {
        const void* taker;
        std::chrono::nanoseconds lapses;
    };
    // Grace beyond the wait a claim was given before it lapses.
    static constexpr std::chrono::milliseconds kClaimGrace{250};

    void FillLocked();
    qint64 GrantLocked(qint64 wanted) const;
    qint64 UsefulLocked(qint64 wanted) const;
    std::chrono::nanoseconds TimeToEarnLocked(double bytes) const;
    // The taker's place in the queue, after dropping lapsed claims; the size when it has none.
    std::size_t PlaceLocked(const void* taker);
    void ClaimLocked(const void* taker, std::chrono::nanoseconds wait);
    static qint64 BurstFor(qint64 rate);

    const Clock m_clock;
    mutable std::mutex m_mutex;
    qint64 m_rate = 0; // bytes per second; 0: none
    // m_rate for Rate(), which every read asks, without the lock; written under it.
    std::atomic<qint64> m_publishedRate{0};
    double m_tokens = 0;               // bytes that may be read now
    std::chrono::nanoseconds m_last{}; // when m_tokens was last filled; also the time "now" of the queue
    std::vector<Claim> m_queue;        // refused takers, first refused first
};

} // namespace Brenvik::Util
