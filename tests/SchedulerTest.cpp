#include "DownloadManager/Scheduler.h"

#include "tests/support/UserEventCounter.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace {

using Brenvik::Test::UserEventCounter;
using Brenvik::Test::WaitFor;
using Brenvik::Util::Scheduler;

// Owner of a scheduler; counts its calls and may run a hook inside each.
struct Counter {
    std::atomic<int> calls{0};
    std::function<void()> inside;

    void Call()
    {
        ++calls;
        if (inside)
            inside();
    }
};

TEST(Scheduler, FoldsRequestsIntoOneCallFromTheEventLoop)
{
    UserEventCounter events;
    Counter counter;
    Scheduler<Counter> scheduler(&counter, &Counter::Call);

    scheduler.Schedule();
    scheduler.Schedule();
    scheduler.Schedule();
    EXPECT_EQ(counter.calls, 0) << "a request must never call inside Schedule";

    ASSERT_TRUE(WaitFor([&] { return counter.calls > 0; })) << "the scheduled call never came";
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(events.count, 1);

    // Served, it is idle again: a new request gets a call of its own.
    scheduler.Schedule();
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 2; }));
    EXPECT_EQ(events.count, 2);
}

TEST(Scheduler, RequestFromInsideTheCallLeadsToALaterCall)
{
    Counter counter;
    Scheduler<Counter> scheduler(&counter, &Counter::Call);
    int callsSeenAfterInnerSchedule = -1;
    counter.inside = [&] {
        if (counter.calls == 1) {
            scheduler.Schedule();
            callsSeenAfterInnerSchedule = counter.calls;
        }
    };

    scheduler.Schedule();
    ASSERT_TRUE(WaitFor([&] { return counter.calls == 2; })) << "the request made inside the call was lost";
    EXPECT_EQ(callsSeenAfterInnerSchedule, 1) << "the inner request ran inside the call";
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(counter.calls, 2);
}

TEST(Scheduler, DestroyedBeforeTheLoopRanMakesNoCall)
{
    Counter dropped;
    auto scheduler = std::make_unique<Scheduler<Counter>>(&dropped, &Counter::Call);
    scheduler->Schedule();
    scheduler.reset();

    // A second scheduler served after the first was dropped shows the loop did run past its events.
    Counter witness;
    Scheduler<Counter> other(&witness, &Counter::Call);
    other.Schedule();
    ASSERT_TRUE(WaitFor([&] { return witness.calls == 1; }));
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(dropped.calls, 0);
}

// The call belongs to the event loop of the scheduler's own thread: while that thread runs none, the
// main thread's loop does not serve it, and it comes once the thread runs its loop.
TEST(Scheduler, CallsOnlyFromTheEventLoopOfItsThread)
{
    Counter counter;
    std::mutex mutex; // guards the three flags below
    std::condition_variable changed;
    bool scheduled = false;
    bool mainLoopRan = false;
    int callsBeforeOwnLoop = -1;
    bool servedByOwnLoop = false; // written by the thread, read after it ended
    Qt::HANDLE callThread = nullptr;
    Qt::HANDLE schedulerThread = nullptr;
    counter.inside = [&] { callThread = QThread::currentThreadId(); };

    std::unique_ptr<QThread> thread(QThread::create([&] {
        schedulerThread = QThread::currentThreadId();
        Scheduler<Counter> scheduler(&counter, &Counter::Call);
        scheduler.Schedule();
        std::unique_lock<std::mutex> lock(mutex);
        scheduled = true;
        changed.notify_all();
        changed.wait(lock, [&] { return mainLoopRan; });
        callsBeforeOwnLoop = counter.calls;
        lock.unlock();
        servedByOwnLoop = WaitFor([&] { return counter.calls > 0; });
    }));
    thread->start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::milliseconds(Brenvik::Test::kWaitMs), [&] { return scheduled; }));
    }
    // A scheduler of the main thread, once served, shows that the main loop passed its pending events.
    Counter witness;
    Scheduler<Counter> mainScheduler(&witness, &Counter::Call);
    mainScheduler.Schedule();
    ASSERT_TRUE(WaitFor([&] { return witness.calls == 1; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        mainLoopRan = true;
        changed.notify_all();
    }
    ASSERT_TRUE(thread->wait(Brenvik::Test::kWaitMs));
    EXPECT_EQ(callsBeforeOwnLoop, 0) << "called without its thread running an event loop";
    EXPECT_TRUE(servedByOwnLoop) << "never called once its thread ran an event loop";
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(callThread, schedulerThread);
}

} // namespace
