#pragma once

#include <QObject>
#include <QThread>

#include <deque>
#include <memory>
#include <unordered_map>

namespace Brenvik::Util {

class TemporaryDir;

// Running threads for the file writers of the downloaders of one thread, so that a download does
// not pay for starting and joining a thread of its own. A leased thread serves one downloader at a
// time: its chunks queue behind no other download's, and destroying its downloader waits for no
// other download's write. Released threads are parked for later leases, as many as are leased
// (at least kMinIdleCap); beyond that the longest parked are stopped (quit, then a wait without
// limit). So no more threads idle than work, and a program that keeps N downloads going, whose
// next downloads lease before the ended ones are destroyed, finds a parked thread for each of
// them instead of starting one.
//
// Owned through shared pointers by its leases; ForThread keeps only a weak reference, so the pool
// goes with its last lease and stops its parked threads then. Lease, release and the calls below
// run on the pool's thread; each thread's list of directories to remove has a lock of its own,
// since the thread itself empties it.
class WriterThreadPool : public std::enable_shared_from_this<WriterThreadPool> {
public:
    // Starts `thread` and tells whether it runs: a process at its thread limit gets none.
    using StartFunc = bool (*)(QThread& thread);
    static bool StartLowestPriority(QThread& thread);

    // Parked threads cost a stack and an event loop's descriptor each. A few stay parked even when
    // few are leased, for a host that starts downloads one or two at a time.
    static constexpr int kMinIdleCap = 8;

    // The calling thread's pool, made when it has none alive.
    static std::shared_ptr<WriterThreadPool> ForThread();

    WriterThreadPool();
    ~WriterThreadPool();
    WriterThreadPool(const WriterThreadPool&) = delete;
    WriterThreadPool& operator=(const WriterThreadPool&) = delete;

    // A running thread for the caller alone until it releases the pointer: a parked one, or one
    // started through `start`. Null when no thread can be started. Before the release, nothing of
    // the caller may be left to run on the thread (see DeleteOnThread).
    std::shared_ptr<QThread> Lease(StartFunc start);

    // Deletes `object`, which lives on `thread` (leased from this pool), on that thread, and
    // returns once it is gone. Waits only behind what is queued there already; the thread never
    // waits for the caller's thread, so this cannot deadlock.
    void DeleteOnThread(QThread& thread, std::unique_ptr<QObject> object);
    // Deletes `dir` (and with it its files, when it auto-removes) on `thread` after what is queued
    // there, without waiting. The thread's stop, and so the pool's end, waits for it.
    void RemoveOnThread(QThread& thread, std::unique_ptr<TemporaryDir> dir);

    // For tests and diagnostics.
    int IdleCount() const { return static_cast<int>(m_idle.size()); }
    int StartedCount() const { return m_started; }

private:
    struct Entry;
    Entry& EntryOf(QThread& thread);
    void Release(Entry* entry);
    void Stop(Entry& entry);

    std::unordered_map<const QThread*, std::unique_ptr<Entry>> m_entries; // every thread, leased or parked
    std::deque<Entry*> m_idle;                                            // parked, the longest parked first
    int m_started = 0;
};

} // namespace Brenvik::Util
