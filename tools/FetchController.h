#pragma once

#include "tools/DownloadMonitor.h"
#include "tools/FetchOptions.h"
#include "tools/OutputDirectory.h"
#include "tools/ProgressPrinter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <ctime>
#include <map>
#include <memory>

namespace Brenvik::Util {
class DownloadManager;
}

namespace Brenvik::Fetch {

class FileCache;

// Runs one invocation's downloads: every URL at once through one manager, each finished file
// placed into the output directory, one result per URL. Lives on the main thread with its
// manager, whose event loop must run; owns the manager and destroys it before everything the
// manager's downloaders point to (the monitor, the cache).
class FetchController : public QObject {
    Q_OBJECT

public:
    // Outcome of one URL, as the program reports it.
    enum class Status { Ok, Cancelled, NetworkError, FileError };

    // `cache` may be null (no cache).
    FetchController(const FetchOptions& options, std::shared_ptr<FileCache> cache, bool progressToTerminal,
                    QObject* parent = nullptr);
    ~FetchController() override;

    void Start();
    // Cancels every download still running; they end as cancelled.
    void Interrupt();
    // 0 every URL gave a file, 1 any did not, 130 interrupted.
    int ExitCode() const;

signals:
    // Every URL has ended and every downloader has been destroyed.
    void Finished();

private:
    struct UrlState {
        QString name;              // what the progress line shows until the file is placed
        bool ended = false;
        bool stalled = false;      // cancelled by the stall timeout, reported as a network error
        std::time_t cachedTime = 0;
        double fraction = 0;
        qint64 seenBytes = -1;
        qint64 seenReports = -1;
        qint64 lastActivityMs = 0;
    };

    void OnDownloadComplete(int finishCode, const QUrl& url, const QString& filename);
    void OnStartDownloading(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                            std::time_t cachedTime);
    void OnProgress(double fraction, const QUrl& url);
    void OnTick();
    // Takes the finished file into the output directory; the final path, or empty with `error`.
    QString PlaceFile(const QUrl& url, const QString& filename, QString* error);
    void End(const QUrl& url, Status status, int finishCode, const QString& file, bool fromCache, std::time_t mtime);
    void CancelStalled(const QUrl& url);
    void CheckFinished();

    const FetchOptions m_options;
    OutputDirectory m_output;
    std::shared_ptr<FileCache> m_cache;
    DownloadMonitor m_monitor;
    ProgressPrinter m_printer;
    std::map<QUrl, UrlState> m_states;
    QTimer m_tick;         // progress and stall checks
    QTimer m_releaseLimit; // bounds the wait for the downloaders to go once every URL ended
    QElapsedTimer m_clock;
    int m_failures = 0;
    bool m_started = false;
    bool m_interrupted = false;
    bool m_finishing = false;
    bool m_finishedEmitted = false;
    // Declared last and reset first in the destructor: its downloaders use the members above.
    std::unique_ptr<Brenvik::Util::DownloadManager> m_manager;
};

} // namespace Brenvik::Fetch
