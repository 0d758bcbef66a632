#include "DownloadManager/DownloaderQt/FileWriterQt.h"

#include <QFile>

#include <glog/logging.h>

namespace Brenvik::Util {

namespace {

QIODevice::OpenMode OpenFlags(FileWriterQt::Mode mode)
{
    switch (mode) {
    case FileWriterQt::CreateNew: return QIODevice::WriteOnly | QIODevice::NewOnly;
    case FileWriterQt::Append: return QIODevice::WriteOnly | QIODevice::Append;
    // QFile truncates on WriteOnly unless Append, NewOnly or ReadOnly is added, so this case
    // empties an existing file.
    default: return QIODevice::WriteOnly;
    }
}

} // namespace

FileWriterQt::FileWriterQt(QObject* parent) : QObject(parent) {}

FileWriterQt::~FileWriterQt()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file && m_file->isOpen())
        m_file->close();
    m_file.reset();
    m_open = false;
}

bool FileWriterQt::Initialize(const QString& filepath, Mode mode)
{
    QString openName;
    {
        // One critical section, so no other caller can slip a file in between the check and the open.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_file || !m_file->isOpen()) {
            // A closed QFile left by a failed open is simply replaced here, so a retry needs no
            // Close first.
            m_file = std::make_unique<QFile>(filepath);
            m_open = m_file->open(OpenFlags(mode));
            if (m_open)
                return true;
            m_lastError = m_file->errorString();
            LOG(ERROR) << "Failed to open file" << m_lastError.toUtf8().constData();
            return false;
        }
        openName = m_file->fileName();
    }
    LOG(WARNING) << "Only one file can be written simultaneously. Current file: " << openName.toUtf8().constData();
    return false;
}

bool FileWriterQt::IsOpen()
{
    return m_open.load();
}

QString FileWriterQt::GetFileName()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file ? m_file->fileName() : QString();
}

QString FileWriterQt::GetLastError()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

qint64 FileWriterQt::GetSize()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file ? m_file->size() : 0;
}

void FileWriterQt::WakeWhenHandled(qint64 handledBytes, std::function<void()> wake)
{
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        // ChunkHandled adds its bytes before it takes m_wakeMutex, so a chunk that lands after
        // this check still finds the request stored below: no wake is missed. A stored target is
        // above the count and so positive; -1 can safely mean no request.
        if (m_handledBytes.load() < handledBytes) {
            m_wakeAt = handledBytes;
            m_wake = std::move(wake);
            return;
        }
        m_wakeAt = -1;
        m_wake = nullptr;
    }
    // Called with m_wakeMutex released, so the callback may place a new request.
    wake();
}

void FileWriterQt::ChunkHandled(qint64 size)
{
    const qint64 handled = m_handledBytes += size;
    std::function<void()> wake;
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        // With 900 bytes handled and a target of 1000, a chunk of 200 gives 1100 and wakes; one of
        // 50 gives 950 and leaves the request in place.
        if (m_wakeAt < 0 || handled < m_wakeAt)
            return;
        wake = std::move(m_wake);
        m_wake = nullptr;
        m_wakeAt = -1;
    }
    if (wake)
        wake();
}

void FileWriterQt::Write(const QByteArray& data)
{
    std::unique_lock<std::mutex> section(m_writeMutex);
    if (m_detached)
        return;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_file || !m_file->isOpen()) {
            LOG(ERROR) << "No file was opened to write";
            if (!data.isEmpty())
                ++m_lostChunks;
        } else {
            qint64 written = m_file->write(data);
            // Qt reports a short write without the system's reason; asking for the rest either
            // finishes the chunk or fails with it (a full disk, a size limit).
            while (written >= 0 && written < data.size()) {
                const qint64 more = m_file->write(data.constData() + written, data.size() - written);
                if (more <= 0)
                    break;
                written += more;
            }
            if (written < 0) {
                m_lastError = m_file->errorString();
                LOG(ERROR) << "Failed to write to file: " << m_lastError.toUtf8().constData();
                failed = true;
            } else if (written != data.size()) {
                // A short write leaves a hole as surely as a failed one (e.g. a file size limit).
                m_lastError = m_file->error() != QFileDevice::NoError
                                  ? m_file->errorString()
                                  : QStringLiteral("only %1 of %2 bytes written").arg(written).arg(data.size());
                LOG(ERROR) << "Failed to write to file: only " << written << " of " << data.size() << " bytes written";
                failed = true;
            }
            if (failed)
                ++m_lostChunks;
        }
    }
    ChunkHandled(data.size());
    section.unlock();
    if (failed)
        emit Finished(1);
}

void FileWriterQt::Detach()
{
    std::lock_guard<std::mutex> section(m_writeMutex);
    m_detached = true;
    {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_wakeAt = -1;
        m_wake = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file && m_file->isOpen())
        m_file->close();
    m_file.reset();
    m_open = false;
}

void FileWriterQt::Rename(const QString& newFilepath)
{
    bool flushFailed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_file) {
            LOG(WARNING) << "There is no file for rename. Call Initialize().";
            return;
        }
        // The rename closes the file; buffered bytes that cannot be flushed then are lost.
        if (m_file->isOpen() && !m_file->flush()) {
            m_lastError = m_file->errorString();
            LOG(ERROR) << "Failed to write to file: " << m_lastError.toUtf8().constData();
            ++m_lostChunks;
            flushFailed = true;
        }
        m_file->rename(newFilepath);
        // A refused rename (target exists) leaves the file open; opening it again would only warn.
        if (!m_file->isOpen())
            m_file->open(QIODevice::Append);
        // The reopen can fail too, so the flag is taken from the file itself.
        m_open = m_file->isOpen();
    }
    if (flushFailed)
        emit Finished(1);
}

void FileWriterQt::Close()
{
    bool closed = false;
    bool flushFailed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_file || !m_file->isOpen())
            return;
        // Small chunks wait in QFile's buffer, so a full disk may show only here.
        const bool flushed = m_file->flush();
        m_file->close();
        // Checked after close, since closing can fail even when the flush went through.
        if (!flushed || m_file->error() != QFileDevice::NoError) {
            m_lastError = m_file->errorString();
            LOG(ERROR) << "Failed to write to file: " << m_lastError.toUtf8().constData();
            ++m_lostChunks;
            flushFailed = true;
        }
        m_file.reset();
        m_open = false;
        closed = true;
    }
    // Sent with m_mutex free, so a slot may call Initialize; the failure goes out before the 0
    // that reports the release.
    if (flushFailed)
        emit Finished(1);
    if (closed)
        emit Finished(0);
}

} // namespace Brenvik::Util
