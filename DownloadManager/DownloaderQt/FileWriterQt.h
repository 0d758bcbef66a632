#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QFile;

namespace Brenvik::Util {

// Owns the output file of one DownloaderQt. Created without parent by the downloader, which owns it
// and moves it to its writer thread: queued Write and Close run there, the downloader's thread calls
// the rest directly. Any member may be called from any thread; m_mutex guards the file, m_wakeMutex
// the wake request.
class FileWriterQt : public QObject {
    Q_OBJECT

public:
    enum Mode : int {  // fixed type: any int is a valid Mode, unknown ones overwrite
        CreateNew = 0, // fails when the path exists
        Append = 1,    // keeps the present contents
        Overwrite = 2, // truncates; also any unknown value
    };

    explicit FileWriterQt(QObject* parent = nullptr);
    ~FileWriterQt() override;

    bool Initialize(const QString& filepath, Mode mode);
    bool IsOpen();
    QString GetFileName();
    qint64 GetSize();

    // Bytes of every chunk Write has taken so far, whether it reached the file or not.
    qint64 GetHandledBytes() const { return m_handledBytes.load(); }
    // Chunks that did not reach the file whole: dropped without an open file, failed, written short,
    // or lost when buffered bytes could not be flushed. A file that lost one has a hole.
    quint64 GetLostChunks() const { return m_lostChunks.load(); }
    // The system's text for the latest failure to open, write or flush a file; empty until one.
    QString GetLastError();
    // Calls `wake` once GetHandledBytes() reaches `handledBytes`: on the writer thread after the
    // chunk that gets there, or at once on the calling thread when it is there already. One request
    // at a time; a later one replaces it.
    void WakeWhenHandled(qint64 handledBytes, std::function<void()> wake);

    // For an owner that goes while the writer's thread runs on, for other writers too: waits for
    // a Write of this writer in flight, closes the file without a signal, drops the wake request,
    // and makes every later Write a no-op. The writer can then be deleted on its thread at leisure.
    void Detach();

signals:
    // 0: an open file was closed and released. 1: a chunk (or its flush) failed; the file stays open.
    // Emitted on the thread that ran the operation: the writer's thread for a queued Write or Close,
    // the caller's thread for a direct Close or Rename.
    void Finished(int code);

public slots:
    void Write(const QByteArray& data);
    void Rename(const QString& newFilepath);
    void Close();

private:
    void ChunkHandled(qint64 size);

    // Held for the whole of a Write, wake call included, so that Detach returns only once none
    // runs; taken before m_mutex.
    std::mutex m_writeMutex;
    bool m_detached = false; // guarded by m_writeMutex
    std::mutex m_mutex;
    std::unique_ptr<QFile> m_file; // may exist without being open (a failed open or reopen)
    QString m_lastError;           // guarded by m_mutex
    // Whether m_file is open; written under m_mutex, read without it, so that the downloader's
    // thread never waits behind a slow write to learn it.
    std::atomic<bool> m_open{false};

    std::atomic<qint64> m_handledBytes{0};
    std::atomic<quint64> m_lostChunks{0};

    std::mutex m_wakeMutex;
    qint64 m_wakeAt = -1;
    std::function<void()> m_wake;
};

} // namespace Brenvik::Util
