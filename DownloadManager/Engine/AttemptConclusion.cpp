#include "DownloadManager/Engine/AttemptConclusion.h"

#include "DownloadManager/Engine/AnswerHead.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/ReplyInfo.h"

namespace Brenvik::Util {

using namespace ReplyInfo;

std::optional<QUrl> ConcludeRequest(const RequestEnd& end, const AnswerHead& head, RedirectFollower& follower,
                                    AttemptResult& result)
{
    const auto fail = [&](const DownloadReason& why, const QString& text) {
        result.kind = AttemptResult::Kind::Failed;
        result.reason = why;
        result.errorText = text;
        return std::nullopt;
    };
    if (end.stopped) {
        result.stopped = true;
        return fail(Reason(DownloadReason::Category::Cancelled, result.httpStatus, QStringLiteral("stopped")),
                    QStringLiteral("stopped"));
    }
    if (end.refusal) {
        result.refused = true;
        return fail(*end.refusal, end.refusal->message);
    }
    if (end.timeout) {
        result.timedOut = true;
        result.transient = true;
        return fail(*end.timeout, end.timeout->message);
    }
    if (end.failure) {
        result.transient = end.failure->transient;
        result.refused = end.failure->refused;
        result.answerStatus = result.httpStatus >= 400 ? result.httpStatus : 0;
        result.retryAfter = RetryAfter(head);
        return fail(end.failure->reason, end.failure->text);
    }
    if (RedirectFollower::IsRedirect(head)) {
        const RedirectFollower::Hop hop = follower.Follow(head);
        if (hop.refusal)
            return fail(*hop.refusal, hop.refusal->message);
        return hop.target;
    }
    if (result.httpStatus == 304) {
        result.kind = AttemptResult::Kind::NotModified;
        return std::nullopt;
    }
    if (end.keepBody) {
        // The connection ended before the body did, whether or not the transport saw it as an error.
        const QString shortBody = ShortBodyError(head, result.received);
        if (!shortBody.isEmpty()) {
            result.transient = true;
            return fail(Reason(DownloadReason::Category::ConnectionReset, result.httpStatus, shortBody), shortBody);
        }
    }
    result.kind = AttemptResult::Kind::Complete;
    return std::nullopt;
}

} // namespace Brenvik::Util
