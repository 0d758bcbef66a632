#include "DownloadManager/DownloaderQt/WriterThreadPool.h"

#include "host/TemporaryDir.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include <algorithm>
#include <mutex>
#include <vector>

namespace Brenvik::Util {

namespace {

// What a parked thread is called; a leased one is renamed after its download by its downloader.
// Qt names the system's thread once, when it starts, so the system only ever shows this name.
const QString kIdleName = QStringLiteral("FileWriterQt thread");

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
    bool HasRemovals()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !removals.empty();
    }

    QThread thread;             // lives on the pool's thread
    QObject* context = nullptr; // lives on `thread`: the receiver of the calls made to run there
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

WriterThreadPool::WriterThreadPool() = default;

WriterThreadPool::~WriterThreadPool()
{
    // Every lease holds the pool, so only parked threads are left.
    for (Entry* entry : m_idle)
        Stop(*entry);
    m_idle.clear();
    m_entries.clear();
}

std::shared_ptr<QThread> WriterThreadPool::Lease(StartFunc start)
{
    Entry* entry = nullptr;
    if (!m_idle.empty()) {
        // One whose last directory is gone, if any: a new download then waits behind nothing.
        auto it = m_idle.begin();
        while (it != m_idle.end() && (*it)->HasRemovals())
            ++it;
        if (it == m_idle.end())
            it = m_idle.begin();
        entry = *it;
        m_idle.erase(it);
    } else {
        auto made = std::make_unique<Entry>();
        made->thread.setObjectName(kIdleName);
        made->context = new QObject(nullptr);
        made->context->moveToThread(&made->thread);
        if (!start(made->thread))
            return nullptr;
        ++m_started;
        entry = made.get();
        m_entries.emplace(&entry->thread, std::move(made));
    }
    // The deleter keeps the pool alive as long as any of its threads is leased.
    return std::shared_ptr<QThread>(&entry->thread,
                                    [pool = shared_from_this(), entry](QThread*) { pool->Release(entry); });
}

WriterThreadPool::Entry& WriterThreadPool::EntryOf(QThread& thread)
{
    return *m_entries.at(&thread);
}

void WriterThreadPool::DeleteOnThread(QThread& thread, std::unique_ptr<QObject> object)
{
    Entry& entry = EntryOf(thread);
    Q_ASSERT(thread.isRunning() && object->thread() == &thread);
    QObject* raw = object.release();
    QMetaObject::invokeMethod(
        entry.context, [raw] { delete raw; }, Qt::BlockingQueuedConnection);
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
    entry->thread.setObjectName(kIdleName);
    // Downloads that end together are followed by as many that start; the ended ones go only
    // after their successors leased, so a fixed small cap would stop threads that are needed next.
    const int leased = static_cast<int>(m_entries.size() - m_idle.size()) - 1;
    const std::size_t cap = static_cast<std::size_t>(std::max(kMinIdleCap, leased));
    m_idle.push_back(entry);
    // The longest parked first: when work winds down, idle threads follow it.
    while (m_idle.size() > cap) {
        Entry* surplus = m_idle.front();
        m_idle.pop_front();
        Stop(*surplus);
        m_entries.erase(&surplus->thread);
    }
}

void WriterThreadPool::Stop(Entry& entry)
{
    entry.thread.quit();
    entry.thread.wait(QDeadlineTimer(QDeadlineTimer::Forever));
    // A removal that the thread left behind when it quit is done here.
    entry.RemoveQueued();
}

} // namespace Brenvik::Util
