#pragma once

#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"

#include <QUrl>

#include <memory>

namespace Brenvik::Fetch {

class DownloadMonitor;

// Wraps the library's default downloader, forwarding every call, and stands between it and the
// manager as its observer, so the program sees each report before the manager does. Owned by the
// manager (through the factory) and used on its thread; the monitor outlives it.
class MonitoredDownloader : public Brenvik::Util::IDownloader, public Brenvik::Util::IDownloadObserver {
public:
    MonitoredDownloader(Brenvik::Util::IDownloadObserver* observer,
                        const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                        DownloadMonitor* monitor);
    ~MonitoredDownloader() override;

    qint64 GetDownloadedSize() override;
    void SetAutoRemoveTemporaryFiles(bool autoRemove) override;
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func) override;
    void Pause() override;
    void Resume() override;
    void Cancel() override;
    void Abort() override;
    void Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                  std::time_t cachedTime) override;

    void Update(Brenvik::Util::IDownloadObserver::Event event, const std::any& value) override;

private:
    Brenvik::Util::IDownloadObserver* const m_observer; // the manager; not owned
    DownloadMonitor* const m_monitor;                   // not owned, outlives this
    QUrl m_url;                                         // as the manager asked for it
    // Reports to this object; the destructor releases it before telling the monitor.
    std::unique_ptr<Brenvik::Util::IDownloader> m_inner;
};

} // namespace Brenvik::Fetch
