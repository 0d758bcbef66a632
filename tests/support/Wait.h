#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <functional>

namespace Brenvik::Test {

// Generous bound for anything a test waits on; a correct run takes a small fraction of it.
constexpr int kWaitMs = 20000;

// Runs the calling thread's event loop until `condition` holds or `timeoutMs` passes; returns
// whether it holds. Never a bare sleep: events keep flowing while it waits.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!condition())
            QThread::usleep(200); // yield between passes of the loop; the loop is the wait
    }
    return true;
}

// Runs the event loop for passes of pending events only, without waiting for new ones.
inline void DrainEvents(int passes = 5)
{
    for (int i = 0; i < passes; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace Brenvik::Test
