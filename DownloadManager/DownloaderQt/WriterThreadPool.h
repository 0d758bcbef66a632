#pragma once

#include <QObject>
#include <QThread>

#include <memory>
#include <vector>

namespace Brenvik::Util {

class TemporaryDir;

// A few running threads that the file writers of the downloaders of one thread share, so that a
// download pays neither for starting and joining a thread nor for a thread and an event-loop
// descriptor of its own while it runs: hundreds of downloads at once cost a handful of threads.
// Each lease goes to the thread with the fewest; a thread is started only while all that run
// have leases, up to the pool's limit. A writer's queued chunks keep their order on its thread;
// a slow write delays the other downloads of that thread, never the leasing thread, and a
// downloader's destruction waits only for its own writer's write in flight (FileWriterQt::Detach).
//
// Owned through shared pointers by its leases; ForThread keeps only a weak reference, so the pool
// goes with its last lease and stops its threads then (quit, then a wait without limit). Lease,
// release and the calls below run on the pool's thread; each thread's list of directories to
// remove has a lock of its own, since the thread itself empties it.
class WriterThreadPool : public std::enable_shared_from_this<WriterThreadPool> {
public:
    // Starts `thread` and tells whether it runs: a process at its thread limit gets none.
    using StartFunc = bool (*)(QThread& thread);
    static bool StartLowestPriority(QThread& thread);

    // Writes go to the page cache and take microseconds; four threads keep up with a loopback
    // network, and a disk that stalls one stalls the others' files anyway.
    static constexpr int kDefaultThreads = 4;

    // The calling thread's pool, made when it has none alive.
    static std::shared_ptr<WriterThreadPool> ForThread();

    explicit WriterThreadPool(int maxThreads = kDefaultThreads);
    ~WriterThreadPool();
    WriterThreadPool(const WriterThreadPool&) = delete;
    WriterThreadPool& operator=(const WriterThreadPool&) = delete;

    // A running thread to move a writer to, shared with other leases, until the caller releases
    // the pointer; a new one is started through `start` when every running thread is leased and
    // there is room. Null only when no thread runs and none can be started. Before the release,
    // the caller's writer must be detached and handed to the thread for deletion (deleteLater).
    std::shared_ptr<QThread> Lease(StartFunc start);

    // Deletes `dir` (and with it its files, when it auto-removes) on `thread` after what is queued
    // there, without waiting. The thread's stop, and so the pool's end, waits for it.
    void RemoveOnThread(QThread& thread, std::unique_ptr<TemporaryDir> dir);

    // For tests and diagnostics.
    int ThreadCount() const { return static_cast<int>(m_entries.size()); }
    int StartedCount() const { return m_started; }

private:
    struct Entry;
    Entry& EntryOf(QThread& thread);
    void Release(Entry* entry);
    static void Stop(Entry& entry);

    // Owned by the pool and used on its thread only.
    const int m_maxThreads;
    std::vector<std::unique_ptr<Entry>> m_entries; // running threads, in the order started
    int m_started = 0;
};

} // namespace Brenvik::Util
