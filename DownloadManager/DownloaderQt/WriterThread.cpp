#include "DownloadManager/DownloaderQt/WriterThread.h"

#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "host/TemporaryDir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace Brenvik::Util {

WriterThread::WriterThread(std::shared_ptr<WriterThreadPool> pool, WriterThreadPool::StartFunc start) : m_start(start)
{
    if (pool)
        m_shared = pool->Lease(start);
    if (m_shared) {
        m_pool = std::move(pool);
        return;
    }
    m_own = std::make_unique<QThread>(nullptr);
    // A pool that could start no thread has just been refused; asking again at once would only
    // fail again, and Download asks before it needs one.
    if (!pool)
        Ensure();
}

WriterThread::~WriterThread()
{
    if (m_own && m_own->isRunning()) {
        m_own->quit();
        m_own->wait(QDeadlineTimer(QDeadlineTimer::Forever));
    }
}

bool WriterThread::Ensure()
{
    return m_shared || m_own->isRunning() || m_start(*m_own);
}

void WriterThread::Name(const QString& name)
{
    if (m_own)
        m_own->setObjectName(name);
}

void WriterThread::Stop(FileWriterQt& writer, QObject& owner)
{
    if (m_own) {
        m_own->quit();
        m_own->wait(QDeadlineTimer(QDeadlineTimer::Forever));
        return;
    }
    QObject::disconnect(&writer, nullptr, &owner, nullptr);
    QCoreApplication::removePostedEvents(&writer);
    writer.Detach();
}

void WriterThread::Dispose(std::unique_ptr<FileWriterQt> writer, std::unique_ptr<TemporaryDir> dir)
{
    if (m_own) {
        writer.reset(); // closes a file still open
        dir.reset();    // the file is closed by now, so auto-remove can delete it
        return;
    }
    if (writer)
        writer.release()->deleteLater(); // after a write of it that is running on the thread
    // A removal costs the owner's thread more than the rest of a small download.
    if (dir && dir->autoRemove())
        m_pool->RemoveOnThread(*m_shared, std::move(dir));
    dir.reset();
}

} // namespace Brenvik::Util
