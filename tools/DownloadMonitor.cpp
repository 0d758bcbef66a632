/*
 * Keeps records that downloaders fill in over their lifetime and that are read back by URL.
 * Activity stays after a downloader is gone, while its pointer is dropped on destruction or
 * replaced by the next one attached to that URL.
 */
#include "tools/DownloadMonitor.h"

#include "tools/MonitoredDownloader.h"

namespace Brenvik::Fetch {

void DownloadMonitor::Created()
{
    ++m_live;
}

void DownloadMonitor::Destroyed(MonitoredDownloader* downloader)
{
    // Matching by pointer rather than URL spares the entry of a newer downloader that has taken
    // over the same URL.
    for (auto it = m_attached.begin(); it != m_attached.end();) {
        if (it->second == downloader)
            it = m_attached.erase(it);
        else
            ++it;
    }
    // The count drops first, so LiveDownloaders() already answers 0 inside the handler.
    if (--m_live == 0 && m_allReleased)
        m_allReleased();
}

void DownloadMonitor::Attach(const QUrl& url, MonitoredDownloader* downloader)
{
    m_attached[url] = downloader;
    // Leaves an existing record alone, so a second downloader for the URL adds to the earlier
    // progress count.
    m_activity.try_emplace(url);
}

void DownloadMonitor::NoteProgress(const QUrl& url)
{
    ++m_activity[url].progressReports;
}

void DownloadMonitor::NoteFinish(const QUrl& url, const Brenvik::Util::IDownloader::Result& result)
{
    Activity& activity = m_activity[url];
    activity.finished = true;
    activity.lastResult = result;
}

DownloadMonitor::Activity DownloadMonitor::ActivityOf(const QUrl& url) const
{
    const auto it = m_activity.find(url);
    return it == m_activity.end() ? Activity{} : it->second;
}

qint64 DownloadMonitor::DownloadedSize(const QUrl& url) const
{
    const auto it = m_attached.find(url);
    return it == m_attached.end() ? 0 : it->second->GetDownloadedSize();
}

} // namespace Brenvik::Fetch
