#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AttemptResult.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace Brenvik::Util {

struct AnswerHead;
class RedirectFollower;

// How one request of an attempt ended, as its transport saw it and as the attempt had decided
// meanwhile: the facts the end of an attempt is concluded from, whichever transport carried it.
// A plain value; one thread.
struct RequestEnd {
    // The transport's failure of the request; none: the answer ended whole as far as it knows.
    struct Failure {
        DownloadReason reason;
        QString text;           // in the words of a log line, without any password
        bool transient = false; // a later attempt can get past it
        bool refused = false;   // the answer was refused for what it said: no later attempt helps
    };
    bool stopped = false;                    // the owner stopped it
    std::optional<DownloadReason> refusal;   // the attempt refused the answer
    std::optional<DownloadReason> timeout;   // a limit of the attempt ended it
    std::optional<Failure> failure;
    bool keepBody = false; // the answer's body went to the file
};

// The one conclusion of a request's end for both transports: either the redirection to follow
// (its hop counted by `follower`; `result` untouched) or nothing, and `result` (Describe's answer,
// with `received` set) then says how the attempt ended, for its `ended` hook.
std::optional<QUrl> ConcludeRequest(const RequestEnd& end, const AnswerHead& head, RedirectFollower& follower,
                                    AttemptResult& result);

} // namespace Brenvik::Util
