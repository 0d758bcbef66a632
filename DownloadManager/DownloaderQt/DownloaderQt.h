#pragma once

#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"
#include "host/IInternetConnectionChecker.h"
#include "host/TemporaryDir.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

namespace Brenvik::Util {

// The library's downloader: one HTTP GET streamed into a file of a fresh temporary directory.
// Owned by the download manager; lives on the thread that created it, where every member but
// GetDownloadedSize (any thread) must be called and where all reply and timer handlers run. Its
// writer lives on m_writerThread and is reached by queued signals (data, end of data) and by direct
// calls that the writer serialises with its own lock.
class DownloaderQt : public QObject, public IDownloader {
    Q_OBJECT

public:
    DownloaderQt(IDownloadObserver* observer,
                 const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                 QObject* parent);
    ~DownloaderQt() override;

    qint64 GetDownloadedSize() override;
    void SetAutoRemoveTemporaryFiles(bool autoRemove) override;
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func) override;
    void Pause() override;
    void Resume() override;
    void Cancel() override;
    void Abort() override;
    void Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                  std::time_t cachedTime) override;

signals:
    void CancelReply();
    void WriteData(const QByteArray& data);
    void DataFinished();

private slots:
    void DownloadFinished();
    void WriteChunck();
    void Progress(qlonglong bytesReceived, qlonglong bytesTotal, const QUrl& url);
    void NotifyFinished(int code, const QUrl& url);

private:
    friend class DownloaderQtTestPeer; // tests hold the writer thread back to show the memory bound

    // Memory bound of one download: Qt holds at most the reply's read buffer size of unread bytes
    // (it stops reading the socket beyond that), and at most about kMaxWriteBacklog bytes wait for
    // the writer thread; reading resumes once the writer is down to kResumeBacklog.
    // The read buffer starts small, so that hundreds of small downloads at once stay small, and
    // grows once a download has proved long, where a larger window between Qt's threads pays off.
    static constexpr qint64 kReadBufferSize = 128 << 10;
    static constexpr qint64 kLargeReadBufferSize = 2 << 20;
    static constexpr qint64 kGrowReadBufferAfter = 2 << 20;
    static constexpr qint64 kMaxWriteBacklog = 2 << 20;
    static constexpr qint64 kResumeBacklog = 512 << 10;

    void OnRedirected(const QUrl& url);
    // One attempt: the task's first request, or the full fetch after a 304 whose file names differ.
    void StartDownload(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                       std::time_t cachedTime);
    // Moves what `reply` holds to the writer unless the writer is too far behind.
    void DrainReply(QNetworkReply* reply);
    void OnWriterFinished(int code);
    void OnConnectionCheck();

    std::unique_ptr<QNetworkAccessManager> m_networkManager; // owns every reply it created
    QString m_cachedFile;
    std::unique_ptr<Brenvik::Util::TemporaryDir> m_tempDir;
    std::shared_ptr<Brenvik::App::IInternetConnectionChecker> m_connectionChecker;
    bool m_autoRemoveTemporaryFiles = true;
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_canceled{false};
    IDownloadObserver* m_observer; // not owned; may be null
    IDownloader::Result m_result;
    std::unique_ptr<QThread> m_writerThread;
    std::unique_ptr<FileWriterQt> m_writer; // lives on m_writerThread; deleted here after it stopped
    IsFileNamesDiffersFunc m_isFileNamesDiffersFunc;
    std::unique_ptr<QTimer> m_checkTimer; // single-shot connection check

    QUrl m_requestUrl;            // the URL the task was started with; every report carries it
    qint64 m_bytesQueued = 0;     // bytes ever emitted through WriteData; minus the writer's handled
                                  // bytes, what waits in the writer thread's queue
    qint64 m_replyBytes = 0;      // body bytes taken from the current reply
    quint64 m_lostChunksAtStart = 0; // the writer's lost-chunk count when the current file was opened
    bool m_chunkLost = false;     // the current file has a hole: it must not be reported as a success
    bool m_refetched = false;     // the 304 refetch has been made; a second 304 is taken as it is
    bool m_releasingFile = false; // closing a file that is thrown away: its Finished reports nothing
};

} // namespace Brenvik::Util
