#include "DownloadManager/DownloaderQt/ReplyWriteChannel.h"

#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>

#include <utility>

namespace Brenvik::Util {

ReplyWriteChannel::ReplyWriteChannel(FileWriterQt& writer, SendFunc send, ReopenPathFunc reopenPath)
    : QObject(nullptr), m_writer(writer), m_send(std::move(send)), m_reopenPath(std::move(reopenPath))
{}

bool ReplyWriteChannel::Open(const QString& path, FileWriterQt::Mode mode)
{
    Q_ASSERT(QThread::currentThread() == thread());
    m_lostChunksAtOpen = m_writer.GetLostChunks();
    m_hole = false;
    m_sentAtOpen = m_bytesSent;
    const bool opened = m_writer.Initialize(path, mode);
    m_startOffset = opened && mode == FileWriterQt::Append ? m_writer.GetSize() : 0;
    return opened;
}

void ReplyWriteChannel::OnWriterFinished(int code)
{
    if (code != 0 || m_writer.GetLostChunks() != m_lostChunksAtOpen)
        m_hole = true;
}

void ReplyWriteChannel::Attach(QNetworkReply& reply)
{
    m_replyBytes = 0;
    reply.setReadBufferSize(ReadBufferFor(reply));
}

qint64 ReplyWriteChannel::ReadBufferFor(const QNetworkReply& reply) const
{
    // Before the headers only the scheme tells; after them the attribute says what the connection is.
    const bool tls = reply.attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool() ||
                     reply.url().scheme() == QLatin1String("https");
    if (tls)
        return kTlsReadBufferSize;
    return m_replyBytes >= kGrowReadBufferAfter ? kLargeReadBufferSize : kReadBufferSize;
}

qint64 ReplyWriteChannel::Backlog() const
{
    return m_bytesSent - m_writer.GetHandledBytes();
}

bool ReplyWriteChannel::EnsureOpen()
{
    return m_writer.IsOpen() || m_writer.Initialize(m_reopenPath(), FileWriterQt::Append);
}

void ReplyWriteChannel::Drain(QNetworkReply& reply)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!EnsureOpen())
        return;
    if (Backlog() >= kMaxWriteBacklog) {
        // Leave the bytes in the reply; its bounded buffer then holds the network back as well.
        WakeWhenCaughtUp(reply);
        return;
    }
    Send(reply, reply.read(reply.bytesAvailable()));
}

void ReplyWriteChannel::DrainRest(QNetworkReply& reply)
{
    Q_ASSERT(QThread::currentThread() == thread());
    const QByteArray rest = reply.read(reply.bytesAvailable());
    // Held-back bytes reach us only here; after the file was closed early they reopen it, as
    // later data would through Drain.
    if (!rest.isEmpty())
        EnsureOpen();
    Send(reply, rest);
}

void ReplyWriteChannel::Send(QNetworkReply& reply, const QByteArray& chunk)
{
    m_bytesSent += chunk.size();
    m_replyBytes += chunk.size();
    const qint64 readBuffer = ReadBufferFor(reply);
    if (reply.readBufferSize() != readBuffer)
        reply.setReadBufferSize(readBuffer);
    m_send(chunk);
}

void ReplyWriteChannel::WakeWhenCaughtUp(QNetworkReply& reply)
{
    QPointer<QNetworkReply> guarded(&reply);
    // Called on the writer's thread (or at once, here). The raw `this` is safe there: the owner
    // stops the writer's thread before it destroys this channel, so the wake cannot outlive it,
    // and Qt drops the queued call if this object is gone before it runs. The reply may be gone
    // or finished by then; the reply's end drains what is left.
    m_writer.WakeWhenHandled(m_bytesSent - kResumeBacklog, [this, guarded] {
        QMetaObject::invokeMethod(
            this,
            [this, guarded] {
                if (guarded && !guarded->isFinished() && guarded->bytesAvailable() > 0)
                    Drain(*guarded);
            },
            Qt::QueuedConnection);
    });
}

} // namespace Brenvik::Util
