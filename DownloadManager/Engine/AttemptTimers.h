#pragma once

#include "DownloadManager/DownloadReason.h"
#include "host/IInternetConnectionChecker.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

namespace Brenvik::Util {

// The three timers of an attempt, alike for every transport: the connect limit (no answer yet),
// the stall limit (no byte of the body for a while, unless the attempt holds bytes back itself)
// and the connection checker's next question.
// Owned by one attempt and made on its thread, where the timers run and call back.
class AttemptTimers {
public:
    struct Callbacks {
        std::function<bool()> running; // a request is out; no timer acts without one
        std::function<void(const DownloadReason& why)> timedOut; // a limit passed
        std::function<bool()> heldBack; // the attempt itself keeps bytes from the network (a slow disk)
        std::function<int()> status;    // the running answer's status, for the stall's reason
        std::function<void()> offline;  // the checker sees no network
    };

    // `context` receives the timers' signals; it owns this object.
    AttemptTimers(QObject& context, std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker,
                  Callbacks callbacks);

    // 0 turns either off; applies to later requests.
    void SetLimits(int connectMs, int stallMs);
    // A request went out: until an answer begins, the wait is the connect limit's, or the stall
    // limit's without one; the checker is asked after its interval.
    void RequestSent();
    // The answer began: the connect limit no longer applies (BytesCame starts the stall limit).
    void AnswerBegan() { m_connect.stop(); }
    // A byte came: the stall limit starts again.
    void BytesCame();
    // The request is ending: no limit applies any more; the check goes on until StopAll.
    void StopLimits();
    void StopAll();
    // The next connection check comes after `ms`.
    void CheckIn(int ms) { m_check.start(ms); }

private:
    void OnStall();
    void OnCheck();

    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_checker;
    const Callbacks m_callbacks;
    int m_connectMs = 0;
    int m_stallMs = 0;
    QTimer m_connect; // single-shot: no answer to the running request yet
    QTimer m_stall;   // single-shot: no byte of it for the stall limit
    QTimer m_check;   // single-shot: the connection checker's next question
};

} // namespace Brenvik::Util
