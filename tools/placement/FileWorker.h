#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace Brenvik::Fetch {

// Runs file work (placing a finished file, emptying its slot) one job after another on a thread
// of its own, "Placement", so that the thread owning the downloads only learns each outcome.
// Owned by one object on that owning thread, which makes every call; the thread is started with
// the first job and lives until the destructor, which lets it finish every job queued and joins
// it. m_mutex guards m_jobs and m_stopping.
class FileWorker {
public:
    FileWorker();
    ~FileWorker();
    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    // Runs `work` on the worker's thread after every job posted before it, then `done` on the
    // owning thread through its event loop (queued). `done` never runs once this is destroyed.
    void Post(std::function<void()> work, std::function<void()> done);

private:
    struct Job {
        std::function<void()> work;
        std::function<void()> done;
    };

    void Loop();

    // Lives on the owning thread: `done` is queued to it, and its end discards what is left.
    QObject m_receiver;
    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
};

} // namespace Brenvik::Fetch
