#include "DownloadManager/Environment/WriterThread.h"

#include "DownloadManager/Environment/DirectoryRemovalQueue.h"
#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "host/TemporaryDir.h"

#include <QCoreApplication>

namespace Brenvik::Util {

WriterThread::WriterThread(std::shared_ptr<WriterThreadPool> pool, WriterThreadPool::StartFunc start)
    : m_start(start), m_pool(pool ? std::move(pool) : std::make_shared<WriterThreadPool>(1)), m_ownPool(!pool)
{
    m_lease = m_pool->Lease(m_start);
}

WriterThread::~WriterThread() = default;

bool WriterThread::Ensure()
{
    return m_pool->Start(*m_lease, m_start);
}

void WriterThread::Name(const QString& name)
{
    if (m_ownPool)
        m_lease->setObjectName(name);
}

void WriterThread::Stop(FileWriterQt& writer, QObject& owner)
{
    QObject::disconnect(&writer, nullptr, &owner, nullptr);
    QCoreApplication::removePostedEvents(&writer);
    writer.Detach();
}

void WriterThread::Dispose(std::unique_ptr<FileWriterQt> writer, std::unique_ptr<TemporaryDir> dir)
{
    if (writer) {
        if (m_lease->isRunning())
            writer.release()->deleteLater(); // after a write of it that is running on the thread
        else
            writer.reset(); // no thread ever ran it
    }
    // The file is closed (Stop), so an auto-removing directory can go with it.
    m_pool->Removals().Add(std::move(dir));
}

} // namespace Brenvik::Util
