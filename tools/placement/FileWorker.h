#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Brenvik::Fetch {

// Runs file work (placing a finished file, emptying its slot) one job after another on a thread
// of its own, so that the thread owning the downloads only learns each outcome. Made and
// destroyed on that owning thread; jobs may be posted from any thread. The thread starts with the
// first job and lives until the destructor, which lets it finish every job queued and joins it.
// m_mutex guards m_jobs, m_thread's start and m_stopping.
class FileWorker {
public:
    // `name`: the thread's, as the system shows it (at most 15 bytes).
    explicit FileWorker(const char* name);
    ~FileWorker();
    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    // Runs `work` on the worker's thread after every job posted before it, then `done` (when
    // given) on the owning thread through its event loop. `done` never runs once this is destroyed.
    void Post(std::function<void()> work, std::function<void()> done = {});

private:
    struct Job {
        std::function<void()> work;
        std::function<void()> done;
    };

    void Loop();

    const char* const m_name;
    // Lives on the owning thread: `done` is queued to it, and its end discards what is left.
    QObject m_receiver;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace Brenvik::Fetch
