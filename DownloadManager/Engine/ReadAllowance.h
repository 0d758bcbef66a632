#pragma once

#include "DownloadManager/Engine/RateLimiter.h"

#include <QtGlobal>

#include <chrono>
#include <memory>

namespace Brenvik::Util {

// What one download may read from its reply now: no more than its own limit and the limit it
// shares with the other downloads of its manager both allow. Owned by the download and used on the
// thread that reads its reply; the limiters themselves are thread-safe, and the shared one is also
// taken from by other downloads and changed by the manager while this one reads.
class ReadAllowance {
public:
    ReadAllowance();
    ~ReadAllowance();
    ReadAllowance(const ReadAllowance&) = delete;
    ReadAllowance& operator=(const ReadAllowance&) = delete;

    // The download's own limit, changeable while it runs; 0: none.
    void SetRate(qint64 bytesPerSecond) { m_own->SetRate(bytesPerSecond); }
    qint64 Rate() const { return m_own->Rate(); }
    // The limiter shared with other downloads; null: none.
    void Share(std::shared_ptr<RateLimiter> shared);
    const std::shared_ptr<RateLimiter>& Shared() const { return m_shared; }

    // Whether either limiter limits now; without one, every read takes what is there.
    bool Limited() const;
    // The lower of the two limits that are set; 0 when neither is.
    qint64 EffectiveRate() const;
    // Takes up to `wanted` bytes from both limiters and returns how many may be read.
    qint64 Take(qint64 wanted);
    // After Take gave less than wanted: when to ask again.
    std::chrono::milliseconds RetryAfter(qint64 wanted);

    // For tests: a clock for the download's own limiter.
    explicit ReadAllowance(RateLimiter::Clock clock);

private:
    std::unique_ptr<RateLimiter> m_own;
    std::shared_ptr<RateLimiter> m_shared;
};

} // namespace Brenvik::Util
