/*
 * Checks a byte-rate limiter that works as a bucket filling with time, and the allowance that puts
 * a download's own limit in front of a limiter shared with others. Neither sleeps: a taker calls
 * Take, and after a refusal it waits for the time RetryAfter gives before it asks again. The tests
 * play that waiting on a clock they move by hand, so ten seconds of reading pass at once and the
 * byte counts can be worked out beforehand. The allowance tests also cover the order in which
 * refused takers are served, and the last test lets real threads take at the same time.
 */
#include "DownloadManager/Engine/RateLimiter.h"
#include "DownloadManager/Engine/ReadAllowance.h"

#include <gmock/gmock.h>

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace Brenvik::Util {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that moves only when a test moves it.
struct FakeClock {
    // Shared, so the limiters' clocks and the test see one time, and atomic, because the takers of
    // the last test read it while the test moves it.
    std::shared_ptr<std::atomic<qint64>> now = std::make_shared<std::atomic<qint64>>(1'000'000'000);
    RateLimiter::Clock Get() const
    {
        // The function captures the pointer and not `this`, so it keeps working when the FakeClock
        // is copied or gone.
        auto shared = now;
        return [shared] { return nanoseconds(shared->load()); };
    }
    void Advance(nanoseconds by) { *now += by.count(); }
    nanoseconds Now() const { return nanoseconds(now->load()); }
};

// Reads as a download does: asks for `chunk`, and after a refusal waits as told, for `duration`.
// Returns the bytes read.
template <typename Limiter>
qint64 ReadFor(Limiter& limiter, FakeClock& clock, nanoseconds duration, qint64 chunk)
{
    // Ends only because time moves in both branches: a refusal must come with a wait above zero,
    // or the loop would spin for ever.
    const nanoseconds end = clock.Now() + duration;
    qint64 total = 0;
    while (clock.Now() < end) {
        const qint64 got = limiter.Take(chunk);
        total += got;
        // A grant costs 50 us, which caps the reader itself. In the case with reads of one byte
        // that is 20'000 bytes a second, still above the limit of 10'000, so the limiter and not
        // the reader sets the pace.
        if (got == 0)
            clock.Advance(limiter.RetryAfter(chunk));
        else
            clock.Advance(50us); // the reader's own time per chunk
    }
    return total;
}

struct RateCase {
    const char* why;
    qint64 rate;  // bytes per second
    qint64 chunk; // what the reader asks for each time
};

// GoogleTest finds this by the argument's type and prints the reason of the case instead of the
// bytes of the struct.
void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.why;
}

class RateLimiterRateTest : public testing::TestWithParam<RateCase> {};

TEST_P(RateLimiterRateTest, HoldsTheRateOverTenSecondsWithinFivePercent)
{
    FakeClock clock;
    RateLimiter limiter(GetParam().rate, clock.Get());
    const qint64 total = ReadFor(limiter, clock, 10s, GetParam().chunk);
    const double perSecond = static_cast<double>(total) / 10.0;
    // The 5 % must leave room for the bucket that starts full. A burst of a quarter second spread
    // over 10 s adds 2.5 %: at 500'000 B/s up to 5'125'000 bytes instead of 5'000'000.
    EXPECT_NEAR(perSecond, static_cast<double>(GetParam().rate), 0.05 * static_cast<double>(GetParam().rate));
    // Never more than the rate allowed plus the bucket it started with.
    EXPECT_LE(total, GetParam().rate * 10 + limiter.Burst());
}

INSTANTIATE_TEST_SUITE_P(Rates, RateLimiterRateTest,
                         testing::Values(RateCase{"slow, burst below the least grant", 100, 64 << 10},
                                         RateCase{"1000 B/s, reads of 64 KiB", 1000, 64 << 10},
                                         RateCase{"64 KiB/s, reads of 16 KiB", 64 << 10, 16 << 10},
                                         RateCase{"500 KB/s, reads of 128 KiB", 500'000, 128 << 10},
                                         RateCase{"10 MiB/s, reads of 2 MiB", 10 << 20, 2 << 20},
                                         RateCase{"100 MiB/s, reads of 64 KiB", 100 << 20, 64 << 10},
                                         RateCase{"reads of one byte", 10'000, 1}));

// A rate of 0 means no limit. Take then grants the whole wish, so a reader never gets to the
// refusal for which the wait of 0 would be too short.
TEST(RateLimiterTest, WithoutALimitGrantsAllAtOnce)
{
    FakeClock clock;
    RateLimiter limiter(0, clock.Get());
    EXPECT_EQ(limiter.Take(1 << 30), 1 << 30);
    EXPECT_EQ(limiter.RetryAfter(1 << 30), 0ms);
    EXPECT_EQ(limiter.Burst(), 0);
}

TEST(RateLimiterTest, AnIdleBucketHoldsABurstOfAQuarterSecondOnly)
{
    FakeClock clock;
    RateLimiter limiter(400'000, clock.Get());
    EXPECT_EQ(limiter.Burst(), 100'000);
    // The wish is larger than the bucket, so Take gives what is there, 400'000 / 4 bytes, and
    // leaves it empty for the next line.
    EXPECT_EQ(limiter.Take(1 << 20), 100'000) << "a new bucket starts full";
    EXPECT_EQ(limiter.Take(1 << 20), 0);
    // 60 s would earn 24 million bytes at this rate; what goes beyond the burst is lost.
    clock.Advance(60s);
    EXPECT_EQ(limiter.Take(1 << 20), 100'000) << "a long pause earns no more than the burst";
    clock.Advance(20ms);
    EXPECT_EQ(limiter.Take(1 << 20), 8000) << "20 ms at 400 kB/s";
}

TEST(RateLimiterTest, RefusesGrantsTooSmallToBeWorthARead)
{
    FakeClock clock;
    RateLimiter limiter(1 << 20, clock.Get());
    // Empties the bucket, so that what follows depends only on the time that passes from here.
    limiter.Take(1 << 30);
    clock.Advance(1ms); // about 1 KiB earned
    EXPECT_EQ(limiter.Take(64 << 10), 0);
    // Available only looks and takes nothing, so the wait below is still counted from the same 1
    // KiB or so.
    EXPECT_EQ(limiter.Available(512), 512) << "a small wish is granted when it fits";
    // The wait is for the least grant, not for the whole wish: the missing 63 KiB would take about
    // 61 ms at 1 MiB/s, far above the 4 ms allowed here.
    const milliseconds wait = limiter.RetryAfter(64 << 10);
    EXPECT_GE(wait, 1ms);
    EXPECT_LE(wait, 4ms);
    clock.Advance(wait);
    EXPECT_GE(limiter.Take(64 << 10), RateLimiter::kMinGrant) << "the wait it gave was long enough";
}

// Each row: the rate for the first 5 s, then the rate for the next 5 s.
struct ChangeCase {
    const char* why;
    qint64 before;
    qint64 after;
};

void PrintTo(const ChangeCase& c, std::ostream* os)
{
    *os << c.why;
}

class RateLimiterChangeTest : public testing::TestWithParam<ChangeCase> {};

// SetRate comes between two runs on the same clock, so the second run starts with what the first
// left in the bucket.
TEST_P(RateLimiterChangeTest, TakesANewRateWhileRunning)
{
    FakeClock clock;
    RateLimiter limiter(GetParam().before, clock.Get());
    const qint64 first = ReadFor(limiter, clock, 5s, 64 << 10);
    limiter.SetRate(GetParam().after);
    const qint64 second = ReadFor(limiter, clock, 5s, 64 << 10);
    // Over 5 s the full bucket at the start weighs twice as much as over 10 s. At 100'000 B/s the
    // first run may read 25'000 + 500'000 bytes, which is 105'000 a second and the very edge of
    // the 5 %, so a shorter run would need a wider margin.
    EXPECT_NEAR(static_cast<double>(first) / 5, static_cast<double>(GetParam().before), 0.05 * GetParam().before);
    EXPECT_NEAR(static_cast<double>(second) / 5, static_cast<double>(GetParam().after), 0.05 * GetParam().after);
    EXPECT_EQ(limiter.Rate(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Changes, RateLimiterChangeTest,
                         testing::Values(ChangeCase{"faster", 100'000, 400'000}, ChangeCase{"slower", 400'000, 100'000},
                                         ChangeCase{"much slower: the full bucket is cut to the new burst", 8 << 20,
                                                    50'000}));

TEST(RateLimiterTest, LiftingAndSettingALimitWhileRunning)
{
    FakeClock clock;
    RateLimiter limiter(100'000, clock.Get());
    // Drains the bucket, so the 50'000 bytes granted further down can only come from setting the
    // limit again; the clock does not move in between.
    ReadFor(limiter, clock, 1s, 64 << 10);
    limiter.SetRate(0);
    EXPECT_EQ(limiter.Take(10 << 20), 10 << 20) << "no limit: all at once";
    limiter.SetRate(200'000);
    EXPECT_EQ(limiter.Take(10 << 20), 50'000) << "a limit set again starts with a full bucket";
    EXPECT_EQ(limiter.Take(10 << 20), 0);
}

TEST(RateLimiterTest, ReturnedBytesCanBeTakenAgain)
{
    FakeClock clock;
    RateLimiter limiter(40'000, clock.Get());
    EXPECT_EQ(limiter.Take(1 << 20), 10'000);
    limiter.Return(6000);
    EXPECT_EQ(limiter.Take(1 << 20), 6000);
    // Far more than was taken: the bucket is capped on Return just as it is on waiting.
    limiter.Return(1 << 20);
    EXPECT_EQ(limiter.Take(1 << 20), 10'000) << "never more than the burst";
}

TEST(ReadAllowanceTest, TwoDownloadsShareTheManagersLimit)
{
    FakeClock clock;
    auto shared = std::make_shared<RateLimiter>(200'000, clock.Get());
    // No rate of their own is set, so the shared limiter alone holds these two.
    ReadAllowance a(clock.Get());
    ReadAllowance b(clock.Get());
    a.Share(shared);
    b.Share(shared);
    qint64 readA = 0;
    qint64 readB = 0;
    const nanoseconds end = clock.Now() + 10s;
    while (clock.Now() < end) {
        const qint64 gotA = a.Take(32 << 10);
        const qint64 gotB = b.Take(32 << 10);
        readA += gotA;
        readB += gotB;
        // Time moves only when both were refused, and then by the shorter wait. `a` asks first in
        // each round, so the even split checked below needs refused takers to be served in turn.
        if (gotA == 0 && gotB == 0)
            clock.Advance(std::min(a.RetryAfter(32 << 10), b.RetryAfter(32 << 10)));
    }
    EXPECT_NEAR(static_cast<double>(readA + readB) / 10, 200'000.0, 10'000.0) << "together within 5 %";
    EXPECT_NEAR(static_cast<double>(readA) / static_cast<double>(readA + readB), 0.5, 0.1) << "about half each";
}

TEST(ReadAllowanceTest, ADownloadReadsOnlyWhatBothLimitsAllow)
{
    FakeClock clock;
    auto shared = std::make_shared<RateLimiter>(200'000, clock.Get());
    ReadAllowance slow(clock.Get());
    ReadAllowance free(clock.Get());
    slow.SetRate(50'000);
    slow.Share(shared);
    free.Share(shared);
    EXPECT_TRUE(slow.Limited());
    EXPECT_TRUE(free.Limited());
    qint64 readSlow = 0;
    qint64 readFree = 0;
    const nanoseconds end = clock.Now() + 10s;
    while (clock.Now() < end) {
        const qint64 gotSlow = slow.Take(16 << 10);
        const qint64 gotFree = free.Take(16 << 10);
        readSlow += gotSlow;
        readFree += gotFree;
        if (gotSlow == 0 && gotFree == 0)
            clock.Advance(std::min(slow.RetryAfter(16 << 10), free.RetryAfter(16 << 10)));
    }
    // Its own burst of 12'500 bytes adds 1250 a second over the 10 s, within the 2500 allowed. The
    // other download gets what is left of the shared rate, about 150'000.
    EXPECT_NEAR(static_cast<double>(readSlow) / 10, 50'000.0, 2500.0) << "its own limit holds it";
    EXPECT_NEAR(static_cast<double>(readSlow + readFree) / 10, 200'000.0, 10'000.0) << "the shared limit holds both";
}

TEST(ReadAllowanceTest, TheSharedBucketLosesOnlyWhatTheOwnLimitLets)
{
    FakeClock clock;
    auto shared = std::make_shared<RateLimiter>(400'000, clock.Get());
    ReadAllowance allowance(clock.Get());
    allowance.SetRate(20'000); // a burst of 5000
    allowance.Share(shared);
    EXPECT_EQ(allowance.Take(1 << 20), 5000);
    // The shared bucket starts with 100'000 and loses the 5000 that were granted, not the 1 MiB
    // that was wished for.
    EXPECT_EQ(shared->Available(1 << 20), 95'000);
    EXPECT_EQ(allowance.Take(1 << 20), 0);
    EXPECT_EQ(shared->Available(1 << 20), 95'000) << "a refusal of the own limit takes nothing shared";
}

TEST(ReadAllowanceTest, ADownloadHeldByItsOwnLimitDoesNotHoldTheOthersBack)
{
    FakeClock clock;
    auto shared = std::make_shared<RateLimiter>(100'000, clock.Get());
    ReadAllowance slow(clock.Get());
    ReadAllowance other(clock.Get());
    slow.SetRate(1000);
    slow.Share(shared);
    other.Share(shared);
    slow.Take(1 << 20);
    other.Take(1 << 20); // empties the shared bucket
    // The shared limit earns 4096 bytes in about 41 ms, so a wait above 100 ms can only come from
    // the limit of 1000 B/s.
    EXPECT_GT(slow.RetryAfter(4096), 100ms) << "the own limit is what holds it";
    clock.Advance(other.RetryAfter(4096));
    EXPECT_GT(other.Take(4096), 0) << "the slow one's wait queued nothing ahead of it";
}

TEST(ReadAllowanceTest, ATakerThatGoesLeavesTheQueue)
{
    FakeClock clock;
    auto shared = std::make_shared<RateLimiter>(100'000, clock.Get());
    ReadAllowance stays(clock.Get());
    stays.Share(shared);
    {
        // Lives in a block of its own, so that its destruction, and not a later Take, is what
        // frees the first place in the queue.
        ReadAllowance goes(clock.Get());
        goes.Share(shared);
        goes.Take(1 << 20);
        EXPECT_EQ(goes.Take(4096), 0); // refused: first in the queue
        EXPECT_EQ(stays.Take(4096), 0);
    }
    // Earns 5000 bytes, enough for the 4096 asked for, so a refusal here could only come from a
    // place still held.
    clock.Advance(50ms); // enough for one grant
    EXPECT_GT(stays.Take(4096), 0) << "the place of a taker that went is not kept for it";
}

TEST(ReadAllowanceTest, AClaimNotUsedLapses)
{
    FakeClock clock;
    auto shared = std::make_shared<RateLimiter>(100'000, clock.Get());
    ReadAllowance paused(clock.Get());
    ReadAllowance other(clock.Get());
    paused.Share(shared);
    other.Share(shared);
    paused.Take(1 << 20);
    EXPECT_EQ(paused.Take(4096), 0); // first in the queue, then never asks again
    EXPECT_EQ(other.Take(4096), 0);
    // Earns 4500 bytes, which would cover the wish. The refusal that follows is therefore due to
    // the queue and not to an empty bucket.
    clock.Advance(45ms);
    EXPECT_EQ(other.Take(4096), 0) << "the first refused is served first";
    clock.Advance(1s);
    EXPECT_GT(other.Take(4096), 0) << "a paused download's place lapsed";
}

TEST(ReadAllowanceTest, WithoutLimitsEverythingIsGranted)
{
    // Needs no fake clock, since without a limit no grant depends on time. A shared limiter with a
    // rate of 0 does not count as a limit either.
    ReadAllowance allowance;
    EXPECT_FALSE(allowance.Limited());
    EXPECT_EQ(allowance.Take(123456789), 123456789);
    allowance.Share(std::make_shared<RateLimiter>(0));
    EXPECT_FALSE(allowance.Limited());
}

TEST(RateLimiterTest, ThreadsTakingAtOnceNeverGetMoreThanTheBucketEarned)
{
    FakeClock clock;
    RateLimiter limiter(1'000'000, clock.Get());
    std::atomic<qint64> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i) {
        takers.emplace_back([&] {
            while (!stop.load())
                taken += limiter.Take(4096);
        });
    }
    // Each step earns 10 kB; the next step waits until the takers have emptied the bucket.
    bool drained = true;
    for (int i = 0; i < 500 && drained; ++i) {
        // 10 ms at 1'000'000 B/s. Waiting for the takers after each step keeps the bucket from
        // reaching its burst, where further earnings would be lost and the sum at the end would no
        // longer hold.
        clock.Advance(10ms);
        // Real time, because the fake clock stands still here; takers that got stuck then fail the
        // test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (limiter.Available(4096) > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        drained = limiter.Available(4096) == 0;
    }
    // The threads are stopped and joined before the first ASSERT, as leaving the test with a
    // running std::thread would end the whole process.
    stop = true;
    for (std::thread& t : takers)
        t.join();
    ASSERT_TRUE(drained) << "the takers stopped taking";
    // 500 steps of 10'000 bytes, plus the bucket that was full before the first step.
    EXPECT_LE(taken.load(), 5'000'000 + limiter.Burst());
    EXPECT_GE(taken.load(), 5'000'000 - 4096) << "all but the last small rest was granted";
}

} // namespace
} // namespace Brenvik::Util
