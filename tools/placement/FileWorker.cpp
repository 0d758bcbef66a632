#include "tools/placement/FileWorker.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

namespace Brenvik::Fetch {

FileWorker::FileWorker() = default;

FileWorker::~FileWorker()
{
    if (!m_thread)
        return;
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // Every queued job still runs: a file half-way to its place is worse than a late exit.
    m_thread->wait();
}

void FileWorker::Post(std::function<void()> work, std::function<void()> done)
{
    if (!m_thread) {
        m_thread.reset(QThread::create([this] { Loop(); }));
        m_thread->setObjectName(QStringLiteral("Placement"));
        m_thread->start();
    }
    {
        const std::lock_guard<std::mutex> guard(m_mutex);
        m_jobs.push_back({std::move(work), std::move(done)});
    }
    m_wake.notify_one();
}

void FileWorker::Loop()
{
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
        QMetaObject::invokeMethod(&m_receiver, std::move(job.done), Qt::QueuedConnection);
    }
}

} // namespace Brenvik::Fetch
