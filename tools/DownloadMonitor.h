#pragma once

#include "DownloadManager/IDownloader.h"

#include <QUrl>
#include <QtGlobal>

#include <functional>
#include <map>

namespace Brenvik::Fetch {

class MonitoredDownloader;

// What the program learns from each URL's downloader beyond the manager's signals: the bytes
// written, whether anything moved, and the downloader's own result (a 304 shows only here).
// Owned by the controller and used on the manager's thread; it must outlive every downloader,
// which the controller ensures by destroying the manager first.
class DownloadMonitor {
public:
    struct Activity {
        qint64 progressReports = 0;     // every progress report counts as a sign of life
        bool finished = false;          // the downloader reported a finish at least once
        Brenvik::Util::IDownloader::Result lastResult; // its latest finish report
    };

    // Called by MonitoredDownloader over its lifetime.
    void Created();
    void Destroyed(MonitoredDownloader* downloader);
    void Attach(const QUrl& url, MonitoredDownloader* downloader);
    void NoteProgress(const QUrl& url);
    void NoteFinish(const QUrl& url, const Brenvik::Util::IDownloader::Result& result);

    // Empty activity for a URL never seen.
    Activity ActivityOf(const QUrl& url) const;
    // Bytes in the URL's output file so far; 0 once its downloader is gone.
    qint64 DownloadedSize(const QUrl& url) const;
    // Downloaders constructed and not yet destroyed.
    int LiveDownloaders() const { return m_live; }
    // Runs each time the last live downloader is destroyed.
    void SetAllReleasedHandler(std::function<void()> handler) { m_allReleased = std::move(handler); }

private:
    std::map<QUrl, Activity> m_activity;
    std::map<QUrl, MonitoredDownloader*> m_attached; // the live downloader of each URL
    int m_live = 0;
    std::function<void()> m_allReleased;
};

} // namespace Brenvik::Fetch
