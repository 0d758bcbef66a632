#include "DownloadManager/Engine/ReplyWriteChannel.h"

#include <QMetaObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <utility>

namespace Brenvik::Util {

ReplyWriteChannel::ReplyWriteChannel(FileWriterQt& writer, SendFunc send, ReopenPathFunc reopenPath)
    : QObject(nullptr), m_writer(writer), m_send(std::move(send)), m_reopenPath(std::move(reopenPath))
{
    m_limitTimer.setSingleShot(true);
    m_batchTimer.setSingleShot(true);
    connect(&m_batchTimer, &QTimer::timeout, this, [this] { FlushBatch(); });
    connect(&m_limitTimer, &QTimer::timeout, this, [this] {
        if (!m_tail.isEmpty()) {
            SendTail();
            return;
        }
        if (m_limitedReply && !m_limitedReply->isFinished() && m_limitedReply->bytesAvailable() > 0)
            Drain(*m_limitedReply);
        else if (m_wake)
            m_wake();
    });
}

bool ReplyWriteChannel::Open(const QString& path, FileWriterQt::Mode mode)
{
    Q_ASSERT(QThread::currentThread() == thread());
    FlushBatch(); // the bytes of the file before
    m_lostChunksAtOpen = m_writer.GetLostChunks();
    m_hole = false;
    m_sentAtOpen = m_bytesSent;
    const bool opened = m_writer.Initialize(path, mode);
    m_startOffset = opened && mode == FileWriterQt::Append ? m_writer.GetSize() : 0;
    if (opened && m_digest) {
        // A retry that continues what this channel wrote needs no read: the hash has it all.
        if (m_startOffset == 0)
            m_digest->Restart();
        else if (m_digest->Covered() != m_startOffset || !m_digestError.isEmpty())
            SeedDigest(path, m_startOffset);
    }
    return opened;
}

void ReplyWriteChannel::SeedDigest(const QString& path, qint64 bytes)
{
    m_digestError.clear();
    QString error;
    if (!m_digest->Seed(path, bytes, &error))
        m_digestError = error.isEmpty() ? QStringLiteral("cannot read the file") : error;
}

std::optional<DownloadReason> ReplyWriteChannel::CheckDigest(const QString& path, qint64 size)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (!m_digest)
        return std::nullopt;
    if (m_digest->Covered() != size || !m_digestError.isEmpty())
        SeedDigest(path, size);
    if (!m_digestError.isEmpty()) {
        DownloadReason reason;
        reason.category = DownloadReason::Category::FileError;
        reason.message = QStringLiteral("cannot read %1 to check its digest").arg(path);
        reason.path = path;
        reason.systemError = m_digestError;
        return reason;
    }
    if (m_digest->Matches())
        return std::nullopt;
    return m_digest->Mismatch(path);
}

void ReplyWriteChannel::OnWriterFinished(int code)
{
    if (code != 0 || m_writer.GetLostChunks() != m_lostChunksAtOpen)
        m_hole = true;
}

void ReplyWriteChannel::Attach(QNetworkReply& reply)
{
    m_replyBytes = 0;
    m_limitTimer.stop();
    m_limitedReply = nullptr;
    m_wake = {};
    reply.setReadBufferSize(ReadBufferFor(reply));
}

void ReplyWriteChannel::AttachStream(std::function<void()> wake)
{
    FlushBatch();
    m_replyBytes = 0;
    m_limitTimer.stop();
    m_limitedReply = nullptr;
    m_wake = std::move(wake);
}

qint64 ReplyWriteChannel::Offer(const char* data, qint64 size)
{
    Q_ASSERT(QThread::currentThread() == thread());
    // A file that cannot be reopened loses the bytes, which its loss record shows.
    EnsureOpen();
    if (Backlog() + m_batch.size() >= kMaxWriteBacklog) {
        FlushBatch(); // the wake below counts from what was handed over
        WakeStreamWhenCaughtUp();
        return 0;
    }
    qint64 granted = size;
    if (m_allowance.Limited() && size > 0) {
        granted = m_allowance.Take(size);
        if (granted < size && !m_limitTimer.isActive()) {
            m_limitTimer.start(
                static_cast<int>(std::clamp<qint64>(m_allowance.RetryAfter(size - granted).count(), 1, 60000)));
        }
        if (granted == 0)
            return 0;
    }
    m_replyBytes += granted;
    // A transport that offers its bytes in small pieces (libcurl's are 16 KiB, one a turn of the
    // event loop) would make each a chunk of its own for the writer's thread: they go together,
    // once kBatchBytes are there or kBatchMs after the first.
    m_batch.append(data, static_cast<int>(granted));
    if (m_batch.size() >= kBatchBytes)
        FlushBatch();
    else if (!m_batchTimer.isActive())
        m_batchTimer.start(kBatchMs);
    return granted;
}

void ReplyWriteChannel::FlushBatch()
{
    m_batchTimer.stop();
    if (!m_batch.isEmpty())
        SendChunk(std::exchange(m_batch, QByteArray()));
}

void ReplyWriteChannel::WakeStreamWhenCaughtUp()
{
    if (m_wakeAsked)
        return;
    m_wakeAsked = true;
    // As WakeWhenCaughtUp: the owner stops the writer's thread before it destroys this channel.
    m_writer.WakeWhenHandled(m_bytesSent - kResumeBacklog, [this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_wakeAsked = false;
                if (m_wake)
                    m_wake();
            },
            Qt::QueuedConnection);
    });
}

void ReplyWriteChannel::OfferRest(const QByteArray& rest)
{
    Q_ASSERT(QThread::currentThread() == thread());
    TakeRest(rest, nullptr);
}

qint64 ReplyWriteChannel::ReadBufferFor(const QNetworkReply& reply) const
{
    // Before the headers only the scheme tells; after them the attribute says what the connection is.
    const bool tls = reply.attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool() ||
                     reply.url().scheme() == QLatin1String("https");
    const qint64 size = tls                                    ? kTlsReadBufferSize
                        : m_replyBytes >= kGrowReadBufferAfter ? kLargeReadBufferSize
                                                               : kReadBufferSize;
    // Under a limit, a sixteenth of a second of the rate is enough to read from between grants,
    // and keeps what waits in the tail (see DrainRest) small.
    const qint64 rate = m_allowance.EffectiveRate();
    return rate > 0 ? std::clamp<qint64>(rate / 16, kMinLimitedReadBufferSize, size) : size;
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
    qint64 wanted = reply.bytesAvailable();
    if (m_allowance.Limited() && wanted > 0) {
        const qint64 granted = m_allowance.Take(wanted);
        if (granted < wanted)
            DrainLater(reply, m_allowance.RetryAfter(wanted - granted));
        if (granted == 0)
            return;
        wanted = granted;
    }
    Send(reply, reply.read(wanted));
}

void ReplyWriteChannel::DrainLater(QNetworkReply& reply, std::chrono::milliseconds wait)
{
    // A wait already running stands: readyRead of more bytes asks again before it ends.
    if (m_limitTimer.isActive() && m_limitedReply == &reply)
        return;
    m_limitedReply = &reply;
    m_limitTimer.start(static_cast<int>(std::clamp<qint64>(wait.count(), 1, 60000)));
}

void ReplyWriteChannel::DrainRest(QNetworkReply& reply)
{
    Q_ASSERT(QThread::currentThread() == thread());
    TakeRest(reply.read(reply.bytesAvailable()), &reply);
}

void ReplyWriteChannel::TakeRest(const QByteArray& rest, QNetworkReply* reply)
{
    FlushBatch();
    // Held-back bytes reach us only here; after the file was closed early they reopen it, as
    // later data would through Drain.
    if (!rest.isEmpty())
        EnsureOpen();
    if (rest.isEmpty() || !m_allowance.Limited()) {
        if (reply) {
            Send(*reply, rest);
        } else {
            m_replyBytes += rest.size();
            SendChunk(rest);
        }
        return;
    }
    // The reply goes once it has ended, so what the limits do not let through yet waits here:
    // no more than its read buffer held.
    m_replyBytes += rest.size();
    m_tail += rest;
    m_limitTimer.stop();
    m_limitedReply = nullptr;
    m_wake = {};
    SendTail();
}

void ReplyWriteChannel::SendTail()
{
    while (!m_tail.isEmpty()) {
        const qint64 granted = m_allowance.Take(m_tail.size());
        if (granted == 0) {
            m_limitTimer.start(
                static_cast<int>(std::clamp<qint64>(m_allowance.RetryAfter(m_tail.size()).count(), 1, 60000)));
            return;
        }
        SendChunk(m_tail.left(static_cast<int>(granted)));
        m_tail.remove(0, static_cast<int>(granted));
    }
    if (std::function<void()> then = std::exchange(m_afterTail, {}))
        then();
}

void ReplyWriteChannel::AfterTail(std::function<void()> then)
{
    Q_ASSERT(QThread::currentThread() == thread());
    FlushBatch();
    if (m_tail.isEmpty())
        then();
    else
        m_afterTail = std::move(then);
}

void ReplyWriteChannel::Send(QNetworkReply& reply, const QByteArray& chunk)
{
    m_replyBytes += chunk.size();
    const qint64 readBuffer = ReadBufferFor(reply);
    if (reply.readBufferSize() != readBuffer)
        reply.setReadBufferSize(readBuffer);
    SendChunk(chunk);
}

void ReplyWriteChannel::SendChunk(const QByteArray& chunk)
{
    m_bytesSent += chunk.size();
    if (m_digest)
        m_digest->Add(chunk);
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
