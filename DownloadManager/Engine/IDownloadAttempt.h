#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AttemptResult.h"
#include "DownloadManager/Engine/RequestPlan.h"

#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <optional>

class QNetworkReply;

namespace Brenvik::Util {

// One attempt of a download at a time, whatever carries it (Qt's network stack or another
// transport): its request, the redirections it follows, the checks of the answer's headers, the
// body the owner keeps moved into the file through the owner's channel (within its memory bound),
// the connect, stall and connection-check timers, and one AttemptResult at the end. What an end
// means (a code, a retry, a refetch) is the owner's to decide.
// Owned by one downloader and made on its thread, where it lives and where every call and hook
// runs. A hook may start the next attempt, but must not destroy the attempt.
class IDownloadAttempt {
public:
    // The owner's answer to the headers of an attempt's last answer.
    struct Verdict {
        bool keepBody = false;                 // its body goes to the channel's file
        std::optional<DownloadReason> refusal; // it is aborted and ends refused
    };
    // Every hook but `answered` and `ended` may be empty.
    struct Hooks {
        // A request went out: the attempt's first, or a redirection's. `reply` is Qt's reply when
        // Qt's network stack carries the attempt, else null.
        std::function<void(QNetworkReply* reply)> sent;
        // The redirection to `target` is followed; its request goes out next.
        std::function<void(const QUrl& target)> redirected;
        // The headers of the answer no redirection follows passed the common checks; `answer`
        // holds what they said. Not called for a refused answer.
        std::function<Verdict(const AttemptResult& answer)> answered;
        // Bytes of the kept body went to the channel.
        std::function<void()> received;
        // Progress of the last answer, also of one being stopped.
        std::function<void(qint64 received, qint64 total)> progress;
        // The connection checker sees no network while a request is out; the check waits until
        // CheckConnectionIn.
        std::function<void()> offline;
        std::function<void(const AttemptResult& result)> ended;
    };

    virtual ~IDownloadAttempt() = default;

    // An answer not begun after `connectMs`, or a body that brings no byte for `stallMs`, ends the
    // attempt timed out; 0 turns either off. Applies to later requests.
    virtual void SetTimeouts(int connectMs, int stallMs) = 0;
    // Sends the first request of an attempt to `url`, a new chain of redirections.
    virtual void Start(const RequestPlan& plan, const QUrl& url) = 0;
    // A request is out and its answer has not ended.
    virtual bool IsRunning() const = 0;
    // Aborts the running request; the attempt ends stopped before this returns. Nothing when none runs.
    virtual void Stop() = 0;
    // Aborts the running request; the attempt ends refused for `why` before this returns.
    virtual void Refuse(const DownloadReason& why) = 0;
    // The next connection check comes after `ms` instead of the checker's interval.
    virtual void CheckConnectionIn(int ms) = 0;
    // Only from `ended`: what the ended answer still holds goes to the channel, after its earlier bytes.
    virtual void TakeRest() = 0;
};

} // namespace Brenvik::Util
