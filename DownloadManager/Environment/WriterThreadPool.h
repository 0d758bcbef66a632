#pragma once

#include <QObject>
#include <QThread>

#include <memory>
#include <vector>

namespace Brenvik::Util {

class DirectoryRemovalQueue;

// A few running threads that the file writers of the downloaders of one thread share, so that a
// download pays neither for starting and joining a thread nor for a thread and an event-loop
// descriptor of its own while it runs: hundreds of downloads at once cost a handful of threads.
// Each lease goes to the thread with the fewest; a thread is started only while all that run
// have leases, up to the pool's limit. A writer's queued chunks keep their order on its thread;
// a slow write delays the other downloads of that thread, never the leasing thread, and a
// downloader's destruction waits only for its own writer's write in flight (FileWriterQt::Detach).
//
// Owned through shared pointers by a TransferEnvironment and by its leases, so the pool goes with
// the last of them and stops its threads then (quit, then a wait without limit). Lives on the
// thread that made it; lease, release and the calls below run there, so nothing is locked.
class WriterThreadPool : public std::enable_shared_from_this<WriterThreadPool> {
public:
    // Starts `thread` and tells whether it runs: a process at its thread limit gets none.
    using StartFunc = bool (*)(QThread& thread);
    static bool StartLowestPriority(QThread& thread);

    // Writes go to the page cache and take microseconds; four threads keep up with a loopback
    // network, and a disk that stalls one stalls the others' files anyway.
    static constexpr int kDefaultThreads = 4;

    // `removals`: where the leases hand back their downloads' directories; null: a queue of its own.
    explicit WriterThreadPool(int maxThreads = kDefaultThreads, std::shared_ptr<DirectoryRemovalQueue> removals = nullptr);
    ~WriterThreadPool();
    WriterThreadPool(const WriterThreadPool&) = delete;
    WriterThreadPool& operator=(const WriterThreadPool&) = delete;

    // A thread to move a writer to, shared with other leases, until the caller releases the
    // pointer; a new one is started through `start` when every running thread is leased and there
    // is room. Never null, but it does not run when none ran and the system refused to start one;
    // Start tries again. Before the release, the caller's writer must be detached and, when the
    // thread runs, handed to it for deletion (deleteLater).
    std::shared_ptr<QThread> Lease(StartFunc start);
    // Starts a leased thread that does not run yet; true when it runs.
    bool Start(QThread& leased, StartFunc start);

    // Destroys the directories of ended downloads on the pool's thread (see DirectoryRemovalQueue).
    DirectoryRemovalQueue& Removals() { return *m_removals; }

    int MaxThreads() const { return m_maxThreads; }
    // For tests and diagnostics: threads kept (running, or leased while refused) and started so far.
    int ThreadCount() const { return static_cast<int>(m_entries.size()); }
    int StartedCount() const { return m_started; }

private:
    struct Entry;
    void Release(Entry* entry);
    static void Stop(Entry& entry);

    // Owned by the pool and used on its thread only.
    const int m_maxThreads;
    std::shared_ptr<DirectoryRemovalQueue> m_removals;
    std::vector<std::unique_ptr<Entry>> m_entries; // running threads, in the order started
    int m_started = 0;
};

} // namespace Brenvik::Util
