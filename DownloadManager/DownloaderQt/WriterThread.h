#pragma once

#include "DownloadManager/DownloaderQt/WriterThreadPool.h"

#include <QString>
#include <QThread>

#include <memory>

namespace Brenvik::Util {

class FileWriterQt;
class TemporaryDir;

// The thread a downloader's writer runs on: one of its own, or one it shares with other downloads
// from a WriterThreadPool. Owned by the downloader and used on its thread only; the QThread of its
// own lives there too. Holds the order in which a downloader lets its writer go.
class WriterThread {
public:
    // Leases from `pool` when there is one; else, or when the pool can start none, a thread of its
    // own, started through `start` at once only when there was no pool to ask.
    WriterThread(std::shared_ptr<WriterThreadPool> pool, WriterThreadPool::StartFunc start);
    ~WriterThread();
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    QThread& Thread() { return m_shared ? *m_shared : *m_own; }
    // Starts a thread of its own that does not run yet; false when the system gives none.
    bool Ensure();
    // A thread of its own carries the download's name; a shared one keeps the pool's.
    void Name(const QString& name);

    // The first step of the owner's end. Afterwards no call of `writer` runs on the thread, nothing
    // of it reaches `owner`, its queued chunks are dropped and its file is closed: a thread of its
    // own has stopped; on a shared one the writer is detached, which waits only for its own write
    // in flight, so a host may read a kept file at once.
    void Stop(FileWriterQt& writer, QObject& owner);
    // The last step: deletes `writer` (on a shared thread, once its event loop gets to it) and `dir`
    // (on a shared thread, without waiting: the pool's end waits for it).
    void Dispose(std::unique_ptr<FileWriterQt> writer, std::unique_ptr<TemporaryDir> dir);

private:
    WriterThreadPool::StartFunc m_start;
    std::shared_ptr<WriterThreadPool> m_pool; // null unless m_shared came from it
    std::shared_ptr<QThread> m_shared;        // leased from m_pool, or null
    std::unique_ptr<QThread> m_own;           // when nothing was leased
};

} // namespace Brenvik::Util
