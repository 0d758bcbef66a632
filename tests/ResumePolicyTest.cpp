// What the downloaders do after an attempt, decided without a network: one row per situation.
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/Engine/ResumePolicy.h"

#include <gmock/gmock.h>

#include <cctype>
#include <string>

namespace Brenvik::Util {
namespace {

using std::chrono::milliseconds;
using Kind = Decision::Kind;
using Category = DownloadReason::Category;

// Feeds hand-built attempts and histories to the retry policies and checks the decision that comes
// back. Small helpers build the two inputs, each PolicyCase row pairs them with the expected
// outcome, and Decides runs one row against the fixed limits of Options(). Two further tests call
// the back-off calculation and the policy without retries directly. Nothing is carried from one
// row to the next, but the expected delays depend on the numbers in Options() and on the jitter
// that Tried sets.
DownloadReason Why(Category category, int status, const char* message)
{
    DownloadReason reason;
    reason.category = category;
    reason.httpStatus = status;
    reason.message = QString::fromUtf8(message);
    return reason;
}

// A non-zero answerStatus outweighs `transient` in the rows below: the 404 row sets the flag and
// must still fail, the 502 row clears it and must still be retried.
AttemptResult Failed(DownloadReason reason, bool transient, int answerStatus, qint64 before, qint64 after)
{
    AttemptResult attempt;
    attempt.kind = AttemptResult::Kind::Failed;
    attempt.reason = std::move(reason);
    attempt.transient = transient;
    attempt.answerStatus = answerStatus;
    attempt.sizeBefore = before;
    attempt.sizeAfter = after;
    return attempt;
}

// The reason is filled in for each kind, even Complete. The row "... a second time" looks for its
// "another version", which shows that the attempt's own message reaches the decision.
AttemptResult OfKind(AttemptResult::Kind kind)
{
    AttemptResult attempt;
    attempt.kind = kind;
    attempt.reason = Why(Category::BadResponse, 206, "another version");
    return attempt;
}

// Rows are initialised by position, so the order of the fields matters, and a row that sets `says`
// has to spell out the -1, false and count before it.
struct PolicyCase {
    const char* name;
    AttemptResult attempt;
    DownloadHistory history;
    Kind kind;
    int code = 0;              // Finish, Fail
    qint64 delayMs = -1;       // Retry; -1: not checked
    bool withRange = false;    // Retry
    int fruitless = 0;         // Failed: the count after the attempt
    const char* says = nullptr; // part of the decision's reason
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PolicyCase. A failing row is then printed by its name.
void PrintTo(const PolicyCase& c, std::ostream* os)
{
    *os << c.name;
}

// The rows sit right at these limits: a wait of 121 s is one second over the cap of 120 s, and
// Tried(3) followed by another fruitless attempt makes 4, one more than the 3 retries.
ResumableDownloaderOptions Options()
{
    ResumableDownloaderOptions options;
    options.retries = 3;
    options.backoffStartMs = 1000;
    options.backoffCapMs = 8000;
    options.retryAfterCapMs = 120000;
    options.maxRetryTimeMs = 60000;
    return options;
}

// A jitter of 1.0 gives the longest delay of a step, so rows can compare exact milliseconds. Two
// fruitless attempts and one more make three, and 1000 doubled twice is 4000.
DownloadHistory Tried(int fruitless, qint64 elapsedMs = 0, double jitter = 1.0)
{
    DownloadHistory history;
    history.fruitless = fruitless;
    history.elapsedMs = elapsedMs;
    history.jitter = jitter;
    return history;
}

DownloadHistory WithCache(bool refetched)
{
    DownloadHistory history;
    history.hasCachedCopy = true;
    // Tells the policy that a 304 has already led to one refetch. The next one has to fail, or a
    // server that keeps answering 304 would be asked again without end.
    history.refetched = refetched;
    return history;
}

AttemptResult NotModified(bool namesDiffer)
{
    AttemptResult attempt = OfKind(AttemptResult::Kind::NotModified);
    attempt.namesDiffer = namesDiffer;
    return attempt;
}

// `transient` is false and both sizes are 0, so the status alone decides about a retry and the
// attempt counts as fruitless.
AttemptResult Asking(int status, milliseconds wait)
{
    AttemptResult attempt =
        Failed(Why(Category::HttpStatus, status, status == 503 ? "503 Service Unavailable" : "busy"), false, status,
               0, 0);
    attempt.retryAfter = wait;
    return attempt;
}

// One restart from zero is allowed; with this set, bytes that cannot be continued end the
// download.
DownloadHistory Restarted()
{
    DownloadHistory history;
    history.restartedFromZero = true;
    return history;
}

// Its reason holds status 200, but the attempts made from it pass 0 as answerStatus, so
// `transient` is what makes them worth a retry.
const DownloadReason kReset = Why(Category::ConnectionReset, 200, "closed early");

class ResumePolicyTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(ResumePolicyTest, Decides)
{
    const PolicyCase& c = GetParam();
    const Decision decision = ResumePolicy::Decide(c.attempt, c.history, Options());
    // Stops at a wrong kind, because the checks below depend on it. The message shows which rule
    // decided.
    ASSERT_EQ(static_cast<int>(decision.kind), static_cast<int>(c.kind)) << decision.reason.message.toStdString();
    if (c.kind == Kind::Finish || c.kind == Kind::Fail) {
        EXPECT_EQ(decision.code, c.code);
    }
    if (c.kind == Kind::Retry) {
        if (c.delayMs >= 0) {
            EXPECT_EQ(decision.delay.count(), c.delayMs);
        }
        // A range is expected only when bytes are held: 5000 or 500 bytes give true, a file still
        // at 0 gives false.
        EXPECT_EQ(decision.withRange, c.withRange);
    }
    if (c.attempt.kind == AttemptResult::Kind::Failed) {
        // Gained bytes clear the count: 100 growing to 5000 turns 2 into 0, while 500 staying at
        // 500 turns 2 into 3.
        EXPECT_EQ(decision.fruitless, c.fruitless);
    }
    if (c.says) {
        EXPECT_THAT(decision.reason.message.toStdString(), testing::HasSubstr(c.says));
    }
}

// A gain of 2 << 20 bytes is retried at once, while 4900 bytes still wait the first 1000 ms. In
// the time limit row, 59500 ms spent plus a delay of 1000 ms is 60500, past the 60000 allowed.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResumePolicyTest,
    testing::Values(
        PolicyCase{"complete", OfKind(AttemptResult::Kind::Complete), {}, Kind::Finish, ResultCode::Written},
        PolicyCase{"304 with the cached copy", NotModified(false), WithCache(false), Kind::Finish,
                   ResultCode::NotModified},
        PolicyCase{"304 whose names differ", NotModified(true), WithCache(false), Kind::Refetch},
        PolicyCase{"304 to the refetch", NotModified(true), WithCache(true), Kind::Fail, ResultCode::NetworkFailure,
                   -1, false, 0, "no cached copy"},
        PolicyCase{"304 without a cached copy", NotModified(false), {}, Kind::Fail, ResultCode::NetworkFailure, -1,
                   false, 0, "no cached copy"},
        PolicyCase{"bytes that cannot be continued", OfKind(AttemptResult::Kind::CannotContinue), {},
                   Kind::RestartFromZero},
        PolicyCase{"... a second time", OfKind(AttemptResult::Kind::CannotContinue), Restarted(), Kind::Fail,
                   ResultCode::NetworkFailure, -1, false, 0, "another version"},
        PolicyCase{"lost connection after some bytes", Failed(kReset, true, 0, 100, 5000), Tried(2), Kind::Retry, 0,
                   1000, true, 0},
        PolicyCase{"lost connection after a good run", Failed(kReset, true, 0, 0, 2 << 20), Tried(0), Kind::Retry, 0,
                   0, true, 0},
        PolicyCase{"lost connection before any byte", Failed(kReset, true, 0, 0, 0), Tried(0), Kind::Retry, 0, 1000,
                   false, 1},
        PolicyCase{"the back-off doubles", Failed(kReset, true, 0, 500, 500), Tried(2), Kind::Retry, 0, 4000, true,
                   3},
        PolicyCase{"the retries are used up", Failed(kReset, true, 0, 500, 500), Tried(3), Kind::Fail,
                   ResultCode::NetworkFailure, -1, false, 4, "closed early"},
        PolicyCase{"a 404 is final", Failed(Why(Category::HttpStatus, 404, "404 Not Found"), true, 404, 0, 0),
                   Tried(0), Kind::Fail, ResultCode::NetworkFailure, -1, false, 1, "404"},
        PolicyCase{"a 502 is retried", Failed(Why(Category::HttpStatus, 502, "502"), false, 502, 0, 0), Tried(0),
                   Kind::Retry, 0, 1000, false, 1},
        PolicyCase{"a refused redirection is final",
                   Failed(Why(Category::RedirectRefused, 302, "redirect to http refused"), false, 0, 0, 0), Tried(0),
                   Kind::Fail, ResultCode::NetworkFailure, -1, false, 1, "redirect to http refused"},
        PolicyCase{"503 asking to wait", Asking(503, milliseconds(10000)), Tried(0), Kind::Retry, 0, 10000, false, 1,
                   "the server asked to wait 10 s"},
        PolicyCase{"503 asking too long", Asking(503, milliseconds(121000)), Tried(0), Kind::Fail,
                   ResultCode::NetworkFailure, -1, false, 1,
                   "503 Service Unavailable; the server asked to wait 121 s, more than the 120 s allowed"},
        PolicyCase{"Retry-After is only a 429's or a 503's", Asking(500, milliseconds(100000)), Tried(0), Kind::Retry,
                   0, 1000, false, 1},
        PolicyCase{"no retry past the time limit", Failed(kReset, true, 0, 0, 0), Tried(0, 59500), Kind::Fail,
                   ResultCode::NetworkFailure, -1, false, 1, "no retry within the 60000 ms allowed"}),
    [](const testing::TestParamInfo<PolicyCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, and the results must be
        // unique: "a 404 is final" becomes "a_404_is_final", and two names differing only in
        // punctuation would clash.
        std::string name;
        for (const char ch : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(ResumePolicyBackoffTest, DoublesToTheCapFromTheUpperHalf)
{
    ResumableDownloaderOptions options;
    options.backoffStartMs = 100;
    options.backoffCapMs = 1000;
    // Indexed by the fruitless count. Counts 0 and 1 both give the start value, then it doubles;
    // count 5 would be 1600 and is cut to 1000.
    const qint64 most[] = {100, 100, 200, 400, 800, 1000, 1000};
    for (int fruitless = 0; fruitless < 7; ++fruitless) {
        SCOPED_TRACE(fruitless);
        EXPECT_EQ(ResumePolicy::Backoff(fruitless, 0, options, 1.0).count(), most[fruitless]);
        // Jitter 0.0 takes half of the step away, so a step of 800 ms ranges from 400 to 800.
        EXPECT_EQ(ResumePolicy::Backoff(fruitless, 0, options, 0.0).count(), most[fruitless] - most[fruitless] / 2);
    }
}

TEST(NoRetryPolicyTest, EveryFailureIsTheEndAndA304IsTakenAsTheResumableTakesIt)
{
    const DownloadHistory none;
    // The 100 bytes gained do not earn another attempt here, unlike in the resuming policy.
    EXPECT_EQ(NoRetryPolicy::Decide(Failed(kReset, true, 0, 0, 100), none).kind, Kind::Fail);
    EXPECT_EQ(NoRetryPolicy::Decide(Asking(503, milliseconds(1000)), none).kind, Kind::Fail);
    EXPECT_EQ(NoRetryPolicy::Decide(OfKind(AttemptResult::Kind::Complete), none).kind, Kind::Finish);
    for (const bool differ : {false, true}) {
        for (const bool refetched : {false, true}) {
            SCOPED_TRACE(std::to_string(differ) + std::to_string(refetched));
            // Compared with the other policy's answer instead of a fixed kind, so the two cannot
            // drift apart in any of the four combinations.
            EXPECT_EQ(NoRetryPolicy::Decide(NotModified(differ), WithCache(refetched)).kind,
                      ResumePolicy::Decide(NotModified(differ), WithCache(refetched), Options()).kind);
        }
    }
}

} // namespace
} // namespace Brenvik::Util
