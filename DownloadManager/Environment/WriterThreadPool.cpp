#include "DownloadManager/Environment/WriterThreadPool.h"

#include "DownloadManager/Environment/DirectoryRemovalQueue.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include <algorithm>

namespace Brenvik::Util {

namespace {

// Shared by downloads, so it names none of them.
const QString kThreadName = QStringLiteral("FileWriterQt thread");

} // namespace

struct WriterThreadPool::Entry {
    QThread thread; // lives on the pool's thread
    int leases = 0; // used on the pool's thread only
};

bool WriterThreadPool::StartLowestPriority(QThread& thread)
{
    thread.start(QThread::LowestPriority);
    return thread.isRunning();
}

WriterThreadPool::WriterThreadPool(int maxThreads, std::shared_ptr<DirectoryRemovalQueue> removals)
    : m_maxThreads(std::max(1, maxThreads)),
      m_removals(removals ? std::move(removals) : std::make_shared<DirectoryRemovalQueue>())
{}

WriterThreadPool::~WriterThreadPool()
{
    // Every lease holds the pool, so none is left.
    for (const std::unique_ptr<Entry>& entry : m_entries)
        Stop(*entry);
    m_entries.clear();
}

std::shared_ptr<QThread> WriterThreadPool::Lease(StartFunc start)
{
    Entry* entry = nullptr;
    for (const std::unique_ptr<Entry>& candidate : m_entries) {
        if (!entry || candidate->leases < entry->leases)
            entry = candidate.get();
    }
    if (!entry || (entry->leases > 0 && static_cast<int>(m_entries.size()) < m_maxThreads)) {
        auto made = std::make_unique<Entry>();
        made->thread.setObjectName(kThreadName);
        // A thread the system refuses is no failure while another runs; with none running, the
        // lease gets the thread that did not start, for Start to try again.
        const bool started = start(made->thread);
        m_started += started ? 1 : 0;
        if (started || !entry) {
            entry = made.get();
            m_entries.push_back(std::move(made));
        }
    }
    ++entry->leases;
    // The deleter keeps the pool alive as long as any of its threads is leased.
    return std::shared_ptr<QThread>(&entry->thread,
                                    [pool = shared_from_this(), entry](QThread*) { pool->Release(entry); });
}

bool WriterThreadPool::Start(QThread& leased, StartFunc start)
{
    if (leased.isRunning())
        return true;
    if (!start(leased))
        return false;
    ++m_started;
    return true;
}

void WriterThreadPool::Release(Entry* entry)
{
    Q_ASSERT(QThread::currentThread() == entry->thread.thread());
    if (--entry->leases > 0 || entry->thread.isRunning())
        return;
    // A thread that never ran is no use to the next lease.
    m_entries.erase(std::find_if(m_entries.begin(), m_entries.end(),
                                 [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; }));
}

void WriterThreadPool::Stop(Entry& entry)
{
    // Writers handed over for deletion go when the thread finishes (Qt runs deferred deletes then).
    entry.thread.quit();
    entry.thread.wait(QDeadlineTimer(QDeadlineTimer::Forever));
}

} // namespace Brenvik::Util
