#pragma once

#include "DownloadManager/Environment/WriterThreadPool.h"

#include <QString>
#include <QThread>

#include <memory>

namespace Brenvik::Util {

class FileWriterQt;
class TemporaryDir;

// The thread a downloader's writer runs on, leased from a WriterThreadPool: the one it is given, or
// a pool of one thread of its own when it is given none. Owned by the downloader and used on its
// thread only. Holds the order in which a downloader lets its writer go.
class WriterThread {
public:
    // Leases from `pool`, or from a pool of one thread of its own when `pool` is null, starting
    // threads through `start`. A refused start is asked for again by Ensure.
    WriterThread(std::shared_ptr<WriterThreadPool> pool, WriterThreadPool::StartFunc start);
    ~WriterThread();
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // The leased thread, which may not run yet (see Ensure).
    QThread& Thread() { return *m_lease; }
    // Starts the leased thread when it does not run; false when the system gives none.
    bool Ensure();
    // A thread that serves this downloader alone (its own pool) carries the download's name; a
    // shared one keeps the pool's.
    void Name(const QString& name);

    // The first step of the owner's end. Afterwards no call of `writer` runs on the thread, nothing
    // of it reaches `owner`, its queued chunks are dropped and its file is closed: the writer is
    // detached, which waits only for its own write in flight, so a host may read a kept file at once.
    void Stop(FileWriterQt& writer, QObject& owner);
    // The last step: deletes `writer` once the thread's event loop gets to it, and hands `dir` to
    // the pool's removal queue, which destroys it on this thread from the event loop.
    void Dispose(std::unique_ptr<FileWriterQt> writer, std::unique_ptr<TemporaryDir> dir);

private:
    WriterThreadPool::StartFunc m_start;
    std::shared_ptr<WriterThreadPool> m_pool; // never null
    bool m_ownPool;                           // m_pool serves this downloader only
    std::shared_ptr<QThread> m_lease;         // leased from m_pool; never null
};

} // namespace Brenvik::Util
