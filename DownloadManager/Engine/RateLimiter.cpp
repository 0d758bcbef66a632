/*
 * Limits reading with a bucket of tokens, one per byte, that fills with time, and a queue that
 * serves waiting takers in turn. Available, Take and RetryAfter first fill the bucket up to now
 * and then judge the request; Take spends tokens, and Return puts unused ones back. A taker that
 * is refused or told to wait holds a claim that lapses unless it asks again in time. A rate of 0
 * means no limit. The Locked methods need m_mutex held, and the queue's use m_last as the present,
 * so FillLocked has to run before them.
 */
#include "DownloadManager/Engine/RateLimiter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Brenvik::Util {

namespace {

std::chrono::nanoseconds SteadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

RateLimiter::RateLimiter(qint64 bytesPerSecond, Clock clock) : m_clock(clock ? std::move(clock) : Clock(&SteadyNow))
{
    SetRate(bytesPerSecond);
}

// At least 1: a rate below 4 bytes per second would otherwise give a bucket of 0 and never grant a
// byte.
qint64 RateLimiter::BurstFor(qint64 rate)
{
    // A quarter of a second smooths the gaps between the reader's turns without letting a pause
    // turn into a long run at full speed.
    return std::max<qint64>(1, rate / 4);
}

void RateLimiter::SetRate(qint64 bytesPerSecond)
{
    const qint64 rate = std::max<qint64>(0, bytesPerSecond);
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool wasUnlimited = m_rate == 0;
    FillLocked(); // what the old rate earned until now stays earned
    m_rate = rate;
    m_publishedRate.store(rate, std::memory_order_relaxed);
    if (m_rate == 0) {
        m_queue.clear();
        return;
    }
    // From no limit, the bucket starts full, as a new one does.
    const double burst = static_cast<double>(BurstFor(m_rate));
    // A lower rate also cuts what is held: going from 4000 to 400 bytes per second, 1000 tokens
    // become 100.
    m_tokens = wasUnlimited ? burst : std::min(m_tokens, burst);
}

qint64 RateLimiter::Rate() const
{
    // Read from the atomic copy, so that asking for the rate does not wait for the mutex.
    return m_publishedRate.load(std::memory_order_relaxed);
}

qint64 RateLimiter::Burst() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rate == 0 ? 0 : BurstFor(m_rate);
}

void RateLimiter::FillLocked()
{
    const std::chrono::nanoseconds now = m_clock();
    const std::chrono::nanoseconds elapsed = now - m_last;
    // Moved on even when nothing is earned, so that time spent without a limit does not count once
    // a rate is set.
    m_last = now;
    if (m_rate == 0 || elapsed.count() <= 0)
        return;
    // At 1000 bytes per second, 50 ms earn 50 tokens. Fractions stay in the double, so frequent
    // calls lose nothing to rounding.
    const double earned = static_cast<double>(m_rate) * static_cast<double>(elapsed.count()) / 1e9;
    m_tokens = std::min(m_tokens + earned, static_cast<double>(BurstFor(m_rate)));
}

// The smallest grant worth making: what is wanted, but at most kMinGrant and at most a full
// bucket, since the tokens could never reach a threshold above that.
qint64 RateLimiter::UsefulLocked(qint64 wanted) const
{
    return std::min({std::max<qint64>(wanted, 1), kMinGrant, BurstFor(m_rate)});
}

qint64 RateLimiter::GrantLocked(qint64 wanted) const
{
    if (wanted <= 0)
        return 0;
    if (m_rate == 0)
        return wanted;
    const qint64 held = static_cast<qint64>(std::floor(m_tokens));
    // Too little held gives nothing rather than a tiny read. The floor above keeps a grant within
    // the tokens, so Take does not push them below zero.
    return held < UsefulLocked(wanted) ? 0 : std::min(wanted, held);
}

std::chrono::nanoseconds RateLimiter::TimeToEarnLocked(double bytes) const
{
    if (bytes <= 0)
        return std::chrono::nanoseconds(0);
    // Divides by m_rate, so callers deal with a rate of 0 before they come here.
    return std::chrono::nanoseconds(static_cast<qint64>(std::ceil(bytes * 1e9 / static_cast<double>(m_rate))));
}

// Drops lapsed claims first, so that a taker that stopped asking does not block the rest, then
// gives the taker's index, or the queue's size when it has no claim.
std::size_t RateLimiter::PlaceLocked(const void* taker)
{
    const std::chrono::nanoseconds now = m_last;
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(), [now](const Claim& c) { return c.lapses < now; }),
                  m_queue.end());
    const auto it = std::find_if(m_queue.begin(), m_queue.end(), [taker](const Claim& c) { return c.taker == taker; });
    return static_cast<std::size_t>(it - m_queue.begin());
}

void RateLimiter::ClaimLocked(const void* taker, std::chrono::nanoseconds wait)
{
    const std::chrono::nanoseconds lapses = m_last + wait + kClaimGrace;
    const std::size_t place = PlaceLocked(taker);
    // A renewed claim keeps its place and only lapses later; a new one joins at the end.
    if (place < m_queue.size())
        m_queue[place].lapses = lapses;
    else
        m_queue.push_back(Claim{taker, lapses});
}

qint64 RateLimiter::Available(qint64 wanted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FillLocked();
    return GrantLocked(wanted);
}

qint64 RateLimiter::Take(qint64 wanted, const void* taker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FillLocked();
    if (m_rate == 0)
        return std::max<qint64>(0, wanted);
    if (taker) {
        const std::size_t place = PlaceLocked(taker);
        // A newcomer's place is the queue's size, so it gets nothing while others wait, even when
        // the tokens would do.
        const bool othersFirst = !m_queue.empty() && place != 0;
        const qint64 granted = othersFirst ? 0 : GrantLocked(wanted);
        if (granted == 0) {
            // Counts a useful grant for each taker ahead and one for itself, less what is held.
            // With two ahead, a useful amount of 100 and 50 tokens, that is 100 * 3 - 50 = 250
            // bytes, or 250 ms at 1000 bytes per second.
            ClaimLocked(taker, TimeToEarnLocked(static_cast<double>(UsefulLocked(wanted)) *
                                                    static_cast<double>(std::min(place, m_queue.size()) + 1) -
                                                m_tokens));
            return 0;
        }
        if (place < m_queue.size())
            m_queue.erase(m_queue.begin() + static_cast<std::ptrdiff_t>(place));
        m_tokens -= static_cast<double>(granted);
        return granted;
    }
    // Without a taker the queue is passed by: the call takes what is there and leaves no claim.
    const qint64 granted = GrantLocked(wanted);
    m_tokens -= static_cast<double>(granted);
    return granted;
}

void RateLimiter::Return(qint64 bytes)
{
    if (bytes <= 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_rate == 0)
        return;
    // Capped at the burst, since the bucket may have filled again since the bytes were taken.
    m_tokens = std::min(m_tokens + static_cast<double>(bytes), static_cast<double>(BurstFor(m_rate)));
}

std::chrono::milliseconds RateLimiter::RetryAfter(qint64 wanted, const void* taker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    FillLocked();
    if (m_rate == 0)
        return std::chrono::milliseconds(0);
    // The takers ahead each get a useful grant before this one does.
    const std::size_t ahead = taker ? std::min(PlaceLocked(taker), m_queue.size()) : 0;
    // First in line with enough held: it may take now, and no claim is made or renewed.
    if (ahead == 0 && GrantLocked(wanted) > 0)
        return std::chrono::milliseconds(0);
    const double missing = static_cast<double>(UsefulLocked(wanted)) * static_cast<double>(ahead + 1) - m_tokens;
    const std::chrono::nanoseconds wait = TimeToEarnLocked(missing);
    if (taker)
        ClaimLocked(taker, wait);
    // Rounded up, and at least 1 ms, so that the retry finds the bytes instead of spinning.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    return std::max(ms, std::chrono::milliseconds(1));
}

// Claims are told apart by address alone. One left behind would hold up those after it until it
// lapses, and a new taker at the same address would inherit its place.
void RateLimiter::Forget(const void* taker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.erase(std::remove_if(m_queue.begin(), m_queue.end(), [taker](const Claim& c) { return c.taker == taker; }),
                  m_queue.end());
}

} // namespace Brenvik::Util
