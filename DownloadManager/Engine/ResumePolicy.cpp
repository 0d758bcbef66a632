#include "DownloadManager/Engine/ResumePolicy.h"

#include "DownloadManager/DownloadCodes.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace Brenvik::Util {

namespace {

using std::chrono::milliseconds;

Decision Finish(int code)
{
    Decision decision;
    decision.kind = Decision::Kind::Finish;
    decision.code = code;
    return decision;
}

Decision Fail(DownloadReason reason)
{
    Decision decision;
    decision.kind = Decision::Kind::Fail;
    decision.code = ResultCode::NetworkFailure;
    decision.reason = std::move(reason);
    return decision;
}

Decision OfKind(Decision::Kind kind)
{
    Decision decision;
    decision.kind = kind;
    return decision;
}

// Shared by both policies: a 304 serves the cached copy, refetches once when the names differ,
// and is a failure without a copy or after the refetch.
Decision NotModified(const AttemptResult& attempt, const DownloadHistory& history)
{
    if (!history.hasCachedCopy || history.refetched) {
        DownloadReason reason;
        reason.category = DownloadReason::Category::NotModifiedNoCache;
        reason.httpStatus = 304;
        reason.message = QStringLiteral("the server answered 304 Not Modified, but there is no cached copy");
        return Fail(reason);
    }
    return attempt.namesDiffer ? OfKind(Decision::Kind::Refetch) : Finish(ResultCode::NotModified);
}

} // namespace

namespace ResumePolicy {

bool RetryableStatus(int status)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return true;
    default: return false;
    }
}

milliseconds Backoff(int fruitless, qint64 lastGain, const ResumableDownloaderOptions& options, double jitter)
{
    // A connection lost after a good run of bytes is no sign of a server in trouble: ask for the
    // rest at once. Waiting is for attempts that bring little or nothing.
    constexpr qint64 kImmediateRetryGain = 1 << 20;
    if (fruitless == 0 && lastGain >= kImmediateRetryGain)
        return milliseconds(0);
    const qint64 cap = std::max(0, options.backoffCapMs);
    qint64 delay = std::min<qint64>(std::max(0, options.backoffStartMs), cap);
    for (int i = 1; i < fruitless && delay < cap; ++i)
        delay = std::min(delay * 2, cap);
    // From the upper half, so that clients that failed together come back apart.
    const qint64 half = delay / 2;
    const double within = std::clamp(jitter, 0.0, 1.0);
    return milliseconds(delay - half + static_cast<qint64>(std::llround(within * static_cast<double>(half))));
}

Decision Decide(const AttemptResult& attempt, const DownloadHistory& history,
                const ResumableDownloaderOptions& options)
{
    switch (attempt.kind) {
    case AttemptResult::Kind::Complete: return Finish(ResultCode::Written);
    case AttemptResult::Kind::NotModified: return NotModified(attempt, history);
    case AttemptResult::Kind::CannotContinue:
        // Once per download: bytes that cannot be continued twice show a server that cannot serve
        // this file in parts, and a third try would meet the same.
        return history.restartedFromZero ? Fail(attempt.reason) : OfKind(Decision::Kind::RestartFromZero);
    case AttemptResult::Kind::Failed: break;
    }

    // Bytes that only replace what a restart from 0 threw away are no progress: a server that
    // ignores ranges and cuts at the same point would otherwise be retried for ever.
    const int fruitless = attempt.sizeAfter > attempt.sizeBefore ? 0 : history.fruitless + 1;
    const qint64 gain = std::max<qint64>(0, attempt.sizeAfter - attempt.sizeBefore);
    DownloadReason why = attempt.reason;
    // Only a 429 or a 503 carries a wait; negative: none asked.
    const bool asksToWait = attempt.answerStatus == 429 || attempt.answerStatus == 503;
    const milliseconds asked = asksToWait && attempt.retryAfter ? *attempt.retryAfter : milliseconds(-1);
    const milliseconds cap(std::max(0, options.retryAfterCapMs));
    const bool waitTooLong = asked > cap;
    if (waitTooLong) {
        why.message += QStringLiteral("; the server asked to wait %1 s, more than the %2 s allowed")
                           .arg(asked.count() / 1000)
                           .arg(cap.count() / 1000);
    } else if (asked >= milliseconds(0)) {
        why.message += QStringLiteral("; the server asked to wait %1 s").arg(asked.count() / 1000);
    }
    const bool retryable =
        attempt.answerStatus >= 400 ? RetryableStatus(attempt.answerStatus) : attempt.transient;
    if (!retryable || waitTooLong || options.retries <= 0 || fruitless > options.retries) {
        Decision decision = Fail(why);
        decision.fruitless = fruitless;
        return decision;
    }
    const milliseconds delay = asked >= milliseconds(0) ? asked : Backoff(fruitless, gain, options, history.jitter);
    if (options.maxRetryTimeMs > 0 && history.elapsedMs + delay.count() > options.maxRetryTimeMs) {
        why.message += QStringLiteral("; no retry within the %1 ms allowed").arg(options.maxRetryTimeMs);
        Decision decision = Fail(why);
        decision.fruitless = fruitless;
        return decision;
    }
    Decision decision = OfKind(Decision::Kind::Retry);
    decision.reason = why;
    decision.delay = delay;
    decision.withRange = attempt.sizeAfter > 0;
    decision.fruitless = fruitless;
    return decision;
}

} // namespace ResumePolicy

namespace NoRetryPolicy {

Decision Decide(const AttemptResult& attempt, const DownloadHistory& history)
{
    switch (attempt.kind) {
    case AttemptResult::Kind::Complete: return Finish(ResultCode::Written);
    case AttemptResult::Kind::NotModified: return NotModified(attempt, history);
    case AttemptResult::Kind::CannotContinue:
    case AttemptResult::Kind::Failed: break;
    }
    return Fail(attempt.reason);
}

} // namespace NoRetryPolicy

} // namespace Brenvik::Util
