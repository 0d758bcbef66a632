#include "DownloadManager/DownloaderQt/WriterThreadPool.h"

#include "host/TemporaryDir.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include <algorithm>
#include <mutex>
#include <vector>

namespace Brenvik::Util {

namespace {

// Shared by downloads, so it names none of them.
const QString kThreadName = QStringLiteral("FileWriterQt thread");

} // namespace

struct WriterThreadPool::Entry {
    ~Entry() { delete context; } // after the thread stopped; drops a removal call it never ran

    void RemoveQueued()
    {
        std::vector<std::unique_ptr<TemporaryDir>> dirs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dirs.swap(removals);
        }
        dirs.clear(); // outside the lock: removing a large file takes a while
    }

    QThread thread;             // lives on the pool's thread
    QObject* context = nullptr; // lives on `thread`: the receiver of the calls made to run there
    int leases = 0;             // used on the pool's thread only
    std::mutex mutex;
    std::vector<std::unique_ptr<TemporaryDir>> removals; // guarded by mutex
};

bool WriterThreadPool::StartLowestPriority(QThread& thread)
{
    thread.start(QThread::LowestPriority);
    return thread.isRunning();
}

std::shared_ptr<WriterThreadPool> WriterThreadPool::ForThread()
{
    // A weak reference only: nothing of Qt is left for the thread's exit to destroy.
    thread_local std::weak_ptr<WriterThreadPool> current;
    std::shared_ptr<WriterThreadPool> pool = current.lock();
    if (!pool) {
        pool = std::make_shared<WriterThreadPool>();
        current = pool;
    }
    return pool;
}

WriterThreadPool::WriterThreadPool(int maxThreads) : m_maxThreads(std::max(1, maxThreads)) {}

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
        made->context = new QObject(nullptr);
        made->context->moveToThread(&made->thread);
        // A thread the system refuses is no failure while another runs.
        if (start(made->thread)) {
            ++m_started;
            entry = made.get();
            m_entries.push_back(std::move(made));
        }
    }
    if (!entry)
        return nullptr;
    ++entry->leases;
    // The deleter keeps the pool alive as long as any of its threads is leased.
    return std::shared_ptr<QThread>(&entry->thread,
                                    [pool = shared_from_this(), entry](QThread*) { pool->Release(entry); });
}

WriterThreadPool::Entry& WriterThreadPool::EntryOf(QThread& thread)
{
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        if (&entry->thread == &thread)
            return *entry;
    }
    Q_UNREACHABLE();
    return *m_entries.front();
}

void WriterThreadPool::RemoveOnThread(QThread& thread, std::unique_ptr<TemporaryDir> dir)
{
    Entry& entry = EntryOf(thread);
    {
        std::lock_guard<std::mutex> lock(entry.mutex);
        entry.removals.push_back(std::move(dir));
    }
    // Called on `thread`. The entry outlives the call: it goes only after its thread stopped.
    QMetaObject::invokeMethod(
        entry.context, [e = &entry] { e->RemoveQueued(); }, Qt::QueuedConnection);
}

void WriterThreadPool::Release(Entry* entry)
{
    Q_ASSERT(QThread::currentThread() == entry->thread.thread());
    --entry->leases;
}

void WriterThreadPool::Stop(Entry& entry)
{
    // Writers handed over for deletion go when the thread finishes (Qt runs deferred deletes then).
    entry.thread.quit();
    entry.thread.wait(QDeadlineTimer(QDeadlineTimer::Forever));
    // A removal that the thread left behind when it quit is done here.
    entry.RemoveQueued();
}

} // namespace Brenvik::Util
