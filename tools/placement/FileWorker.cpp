#include "tools/placement/FileWorker.h"

#include <QMetaObject>

#include <utility>

#ifdef __linux__
#include <pthread.h>
#endif

namespace Brenvik::Fetch {

FileWorker::FileWorker(const char* name) : m_name(name) {}

FileWorker::~FileWorker()
{
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // Every queued job still runs: a file half-way to its place is worse than a late exit.
    if (m_thread.joinable())
        m_thread.join();
}

void FileWorker::Post(std::function<void()> work, std::function<void()> done)
{
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_jobs.push_back({std::move(work), std::move(done)});
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Loop(); });
    }
    m_wake.notify_one();
}

void FileWorker::Loop()
{
#ifdef __linux__
    pthread_setname_np(pthread_self(), m_name);
#endif
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty())
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job.work();
        // m_receiver outlives this thread, which the destructor joins before it goes.
        if (job.done)
            QMetaObject::invokeMethod(&m_receiver, std::move(job.done), Qt::QueuedConnection);
    }
}

} // namespace Brenvik::Fetch
