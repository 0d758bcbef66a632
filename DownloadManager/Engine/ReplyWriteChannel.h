#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/Engine/ReadAllowance.h"
#include "DownloadManager/Engine/StreamDigest.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

namespace Brenvik::Util {

// Carries the body of one reply at a time into a FileWriterQt on the writer's thread, holding
// memory to the reply's read buffer plus a bounded backlog, and tells whether the file lost bytes.
// It reads no faster than its rate limits allow, and hashes what it hands to the file when a
// digest is expected.
// Created without parent on its owner's thread and used only there; its owner also owns the writer
// and stops the writer's thread before destroying this channel.
class ReplyWriteChannel : public QObject {
    Q_OBJECT

public:
    // Hands one chunk to the writer's thread, queued behind the chunks handed before it.
    using SendFunc = std::function<void(const QByteArray& chunk)>;
    // Where a file closed before the reply's end is reopened, to append what comes later.
    using ReopenPathFunc = std::function<QString()>;

    // Memory bound: Qt holds at most the reply's read buffer of unread bytes (it stops reading the
    // socket beyond that), and about kMaxWriteBacklog bytes wait for the writer; reading resumes
    // once the writer is down to kResumeBacklog. The buffer starts small, so that hundreds of small
    // downloads at once stay small, and grows once a reply has proved long, where a larger window
    // between Qt's threads pays off.
    static constexpr qint64 kReadBufferSize = 128 << 10;
    static constexpr qint64 kLargeReadBufferSize = 2 << 20;
    static constexpr qint64 kGrowReadBufferAfter = 2 << 20;
    // Over TLS, Qt decrypts into 4 KiB pieces and passes each one to the reply's thread as an
    // event of its own while the reply has room; its TLS socket holds up to 64 KiB. A read buffer
    // of that size fills at once, so Qt waits, lets the socket gather, and hands over one piece of
    // up to 64 KiB per read instead of sixteen: a tenth of the wake-ups between the threads, half
    // the CPU. A larger buffer brings the small pieces back.
    static constexpr qint64 kTlsReadBufferSize = 64 << 10;
    // The least read buffer under a rate limit: a few of the limiter's smallest grants.
    static constexpr qint64 kMinLimitedReadBufferSize = 16 << 10;
    static constexpr qint64 kMaxWriteBacklog = 2 << 20;
    // Offered bytes wait until this many are together, or this long after the first.
    static constexpr int kBatchBytes = 256 << 10;
    static constexpr int kBatchMs = 10;
    static constexpr qint64 kResumeBacklog = 512 << 10;

    ReplyWriteChannel(FileWriterQt& writer, SendFunc send, ReopenPathFunc reopenPath);

    // Opens the output file and starts its loss record: CreateNew for a new download, Append to go
    // on after what the file holds, Overwrite to start it again from nothing.
    bool Open(const QString& path, FileWriterQt::Mode mode);
    // Where the bytes of this file's replies begin: its size when opened, 0 unless appended to.
    qint64 StartOffset() const { return m_startOffset; }
    // Bytes handed to the writer since Open. While HasHole() is false, StartOffset() + BytesSent()
    // is the file's size once the writer has caught up.
    qint64 BytesSent() const { return m_bytesSent - m_sentAtOpen; }
    // Whether a chunk of the file opened last failed to reach it whole.
    bool HasHole() const { return m_hole; }
    // Every Finished code of the writer, so that a failed chunk or a lost one is seen.
    void OnWriterFinished(int code);

    // Makes `reply` the one whose body is carried from now on.
    void Attach(QNetworkReply& reply);
    // Moves what the reply holds to the writer, unless the writer is too far behind: the bytes
    // then wait in the reply, and a wake from the writer moves them once it has caught up.
    void Drain(QNetworkReply& reply);
    // At the reply's end: takes all it still holds, also nothing, whatever the backlog. Under a
    // rate limit, what the limits do not let through yet stays in the channel (the tail) and
    // follows as they allow.
    void DrainRest(QNetworkReply& reply);
    // For a transport that hands the body in instead of a QNetworkReply: a new answer's body comes
    // through Offer from now on. `wake` runs on the owner's thread once more may be offered after
    // an Offer took less than it was given; empty: none.
    void AttachStream(std::function<void()> wake);
    // Hands the writer what the backlog bound and the rate limits let through now of the `size`
    // bytes at `data`: all, a first part or nothing. The caller holds the rest (and holds its
    // network back) until the wake.
    qint64 Offer(const char* data, qint64 size);
    // At the streamed answer's end, as DrainRest: all of `rest`, whatever the backlog.
    void OfferRest(const QByteArray& rest);
    // Runs `then` once the tail has gone to the writer: at once when there is none. The owner
    // closes the file through it, so that the close comes after the last chunk.
    void AfterTail(std::function<void()> then);
    // Body bytes taken from the attached reply.
    qint64 ReplyBytes() const { return m_replyBytes; }
    // Bytes handed to the writer that it has not taken yet.
    qint64 Backlog() const;

    // What Drain may take from the reply; the rest waits in the reply, whose bounded read buffer
    // then holds the network back, and a timer drains it once the limits allow.
    ReadAllowance& Allowance() { return m_allowance; }
    // From now on every chunk handed to the writer is hashed, and Open starts the hash again (or
    // from the bytes a continued file holds). Null: no digest.
    void ExpectDigest(std::unique_ptr<StreamDigest> digest) { m_digest = std::move(digest); }
    bool ExpectsDigest() const { return m_digest != nullptr; }
    // For a file of `size` bytes at `path` that is complete and closed: nothing when it has the
    // expected digest or none is expected, else why not. Bytes the hash did not see (a file whose
    // last answer brought nothing new) are read from the file first, once.
    std::optional<DownloadReason> CheckDigest(const QString& path, qint64 size);

private:
    bool EnsureOpen();
    // The read buffer that suits the reply now: its connection may turn to TLS on a redirection.
    qint64 ReadBufferFor(const QNetworkReply& reply) const;
    void Send(QNetworkReply& reply, const QByteArray& chunk);
    // DrainRest and OfferRest; `reply` null for a stream.
    void TakeRest(const QByteArray& rest, QNetworkReply* reply);
    void WakeStreamWhenCaughtUp();
    void SendChunk(const QByteArray& chunk);
    // Hands the offered bytes that wait to the writer, before anything that must come after them.
    void FlushBatch();
    // Hands on what the limits allow of the tail; the timer brings the rest.
    void SendTail();
    void WakeWhenCaughtUp(QNetworkReply& reply);
    // The limits refused part of what the reply holds: drain it again after `wait`.
    void DrainLater(QNetworkReply& reply, std::chrono::milliseconds wait);
    // Makes the hash cover the first `bytes` of `path`; a failure is kept for CheckDigest.
    void SeedDigest(const QString& path, qint64 bytes);

    FileWriterQt& m_writer; // owned by the channel's owner; lives on the writer's thread
    SendFunc m_send;
    ReopenPathFunc m_reopenPath;
    qint64 m_bytesSent = 0;  // every byte ever handed to the writer; less its handled bytes: the backlog
    qint64 m_sentAtOpen = 0; // m_bytesSent when the current file was opened
    qint64 m_startOffset = 0;
    qint64 m_replyBytes = 0;
    quint64 m_lostChunksAtOpen = 0; // the writer's lost-chunk count when the current file was opened
    bool m_hole = false;

    ReadAllowance m_allowance;
    QTimer m_limitTimer;                    // single shot: the wait the limits asked for
    QByteArray m_tail;                      // taken from an ended reply, not yet let through
    std::function<void()> m_afterTail;      // runs once m_tail is empty
    QPointer<QNetworkReply> m_limitedReply; // the reply m_limitTimer drains
    std::function<void()> m_wake;           // the stream's, when one is attached
    bool m_wakeAsked = false;               // a wake of the stream is on its way
    QByteArray m_batch;                     // offered, not yet handed to the writer (FlushBatch)
    QTimer m_batchTimer;                    // single shot: m_batch goes when it fires
    std::unique_ptr<StreamDigest> m_digest;
    QString m_digestError; // why the bytes already on disk could not be hashed; empty when they were
};

} // namespace Brenvik::Util
