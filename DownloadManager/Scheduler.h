#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimerEvent>

#include <atomic>

namespace Brenvik::Util {

// Calls one member function of its owner later, from the event loop of the thread it lives in, and
// folds every request made before that call into one call. Owned by its owner as a plain member and
// lives on the thread that constructed it; Schedule() may be called from any thread, everything else
// runs on the scheduler's thread. Destroying the scheduler drops a due call.
template <typename T>
class Scheduler : private QObject {
public:
    using Method = void (T::*)();

    Scheduler(T* owner, Method method, int intervalMs = 0)
        : QObject(nullptr), m_owner(owner), m_method(method), m_state(kEnabled), m_interval(intervalMs)
    {}

    ~Scheduler() override = default;

    void Schedule()
    {
        int expected = kEnabled;
        if (m_state.compare_exchange_strong(expected, kEnabled | kPending)) {
            // The event queue owns the event; it is dropped with the scheduler if still queued.
            QCoreApplication::postEvent(this, new QEvent(QEvent::User), Qt::NormalEventPriority);
        }
    }

protected:
    void timerEvent(QTimerEvent*) override
    {
        killTimer(m_timerId);
        m_timerId = 0;
        // The pending flag is clear during the call, so a Schedule() made inside it posts anew.
        const int previous = m_state.fetch_and(~kPending);
        if (previous & kEnabled)
            (m_owner->*m_method)();
    }

    void customEvent(QEvent*) override
    {
        int expected = kEnabled | kPending;
        if (m_state.compare_exchange_strong(expected, kEnabled | kPending)) {
            if (m_timerId == 0)
                m_timerId = startTimer(m_interval, Qt::CoarseTimer);
        } else {
            expected = kPending;
            m_state.compare_exchange_strong(expected, 0);
        }
    }

private:
    static constexpr int kEnabled = 2;
    static constexpr int kPending = 4;

    T* m_owner;
    Method m_method;
    std::atomic<int> m_state; // the only value shared between threads
    int m_interval;           // milliseconds; scheduler's thread only
    int m_timerId = 0;        // scheduler's thread only
};

} // namespace Brenvik::Util
