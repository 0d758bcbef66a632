/*
 * Sits between a downloader and its observer and copies the life of each download to a monitor.
 * Calls go down to the wrapped downloader unchanged, while its reports come back through Update,
 * which tells the monitor first and then passes the same event on. Download records the URL that
 * later reports are filed under.
 */
#include "tools/MonitoredDownloader.h"

#include "DownloadManager/CreateDefaultDownloader.h"
#include "tools/DownloadMonitor.h"

#include <utility>

namespace Brenvik::Fetch {

using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;

// m_inner is declared last and so built last: the observer, monitor and URL members already exist
// when it receives this object as its observer.
MonitoredDownloader::MonitoredDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    DownloadMonitor* monitor)
    : m_observer(observer), m_monitor(monitor),
      m_inner(Brenvik::Util::CreateDefaultDownloader(this, connectionChecker))
{
    // Reached only once the wrapped downloader exists; if creating it throws, neither Created nor
    // Destroyed is called.
    m_monitor->Created();
}

MonitoredDownloader::~MonitoredDownloader()
{
    m_inner.reset();
    m_monitor->Destroyed(this);
}

qint64 MonitoredDownloader::GetDownloadedSize() { return m_inner->GetDownloadedSize(); }

void MonitoredDownloader::SetAutoRemoveTemporaryFiles(bool autoRemove) { m_inner->SetAutoRemoveTemporaryFiles(autoRemove); }

void MonitoredDownloader::SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func)
{
    m_inner->SetIsFileNamesDiffersFunc(func);
}

void MonitoredDownloader::Pause() { m_inner->Pause(); }

void MonitoredDownloader::Resume() { m_inner->Resume(); }

void MonitoredDownloader::Cancel() { m_inner->Cancel(); }

void MonitoredDownloader::Abort() { m_inner->Abort(); }

void MonitoredDownloader::Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                                   std::time_t cachedTime)
{
    // Before the call: a download that cannot start reports its finish from inside it.
    m_url = url;
    m_monitor->Attach(url, this);
    m_inner->Download(url, userAgent, cachedFile, cachedTime);
}

void MonitoredDownloader::Update(IDownloadObserver::Event event, const std::any& value)
{
    // Keyed by the URL the manager asked for: a downloader may report a redirect target instead.
    if (event == IDownloadObserver::ProgressEvent && value.type() == typeid(std::pair<QUrl, double>)) {
        m_monitor->NoteProgress(m_url);
    } else if (event == IDownloadObserver::FinishEvent &&
               value.type() == typeid(std::pair<QUrl, IDownloader::Result>)) {
        // The exact type was checked above, so the cast cannot throw, and the reference avoids
        // copying the pair.
        m_monitor->NoteFinish(m_url, std::any_cast<const std::pair<QUrl, IDownloader::Result>&>(value).second);
    }
    // Events that match neither branch still reach the observer.
    if (m_observer != nullptr)
        m_observer->Update(event, value);
}

} // namespace Brenvik::Fetch
