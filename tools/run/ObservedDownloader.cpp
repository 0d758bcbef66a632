/*
 * Calls go down to the wrapped downloader, and its reports come back up through Update, which
 * tells the listener first and the manager second. A finish report can change on the way: when the
 * listener moved the file, the manager gets the new path. The optional interfaces are looked up on
 * the wrapped downloader at each call, with an empty answer where it lacks one.
 */
#include "tools/run/ObservedDownloader.h"

#include "DownloadManager/IServerFileNameSource.h"

#include <utility>

namespace Brenvik::Fetch {

using Brenvik::Util::DownloadReason;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;

ObservedDownloader::ObservedDownloader(IDownloadObserver* observer, const CreateInner& createInner, Listener* listener)
    : m_observer(observer), m_listener(listener), m_inner(createInner(this))
{
    // Last, so that if createInner throws, the listener hears neither this nor the destructor's
    // matching call and its count of live downloaders stays right.
    m_listener->DownloaderCreated();
}

ObservedDownloader::~ObservedDownloader()
{
    // Released by hand while the other members still exist, so a report made as it dies still
    // finds the observer and the listener.
    m_inner.reset();
    m_listener->DownloaderDestroyed(this);
}

qint64 ObservedDownloader::GetDownloadedSize()
{
    return m_inner->GetDownloadedSize();
}

void ObservedDownloader::SetAutoRemoveTemporaryFiles(bool autoRemove)
{
    m_inner->SetAutoRemoveTemporaryFiles(autoRemove);
}

void ObservedDownloader::SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func)
{
    m_inner->SetIsFileNamesDiffersFunc(func);
}

void ObservedDownloader::Pause()
{
    m_inner->Pause();
}

void ObservedDownloader::Resume()
{
    m_inner->Resume();
}

void ObservedDownloader::Cancel()
{
    m_inner->Cancel();
}

void ObservedDownloader::Abort()
{
    m_inner->Abort();
}

void ObservedDownloader::Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                                  std::time_t cachedTime)
{
    // Before the call: a download that cannot start reports its finish from inside it.
    m_url = url;
    m_listener->DownloaderStarted(url, this);
    m_inner->Download(url, userAgent, cachedFile, cachedTime);
}

void ObservedDownloader::Update(IDownloadObserver::Event event, const std::any& value)
{
    // Keyed by the URL the manager asked for: a downloader may report a redirect target instead.
    if (event == IDownloadObserver::ProgressEvent && value.type() == typeid(std::pair<QUrl, double>)) {
        m_listener->DownloaderProgressed(m_url);
    } else if (event == IDownloadObserver::FinishEvent &&
               value.type() == typeid(std::pair<QUrl, IDownloader::Result>)) {
        // A copy, because the report is const and its filename may have to change; URL and result
        // code go on as they came.
        auto finished = std::any_cast<const std::pair<QUrl, IDownloader::Result>&>(value);
        const QString moved = m_listener->DownloaderFinished(m_url, finished.second);
        if (!moved.isEmpty()) {
            finished.second.filename = moved;
            if (m_observer != nullptr)
                m_observer->Update(event, std::any(finished));
            return;
        }
    }
    // Progress ends up here too, after the listener, as does a finish whose file stayed put. An
    // event with another payload type skips the listener.
    if (m_observer != nullptr)
        m_observer->Update(event, value);
}

DownloadReason ObservedDownloader::FinishReason() const
{
    // Null as well once the destructor has begun releasing m_inner, so a late question gets the
    // default reason.
    const auto* source = dynamic_cast<const Brenvik::Util::IDownloadReasonSource*>(m_inner.get());
    return source != nullptr ? source->FinishReason() : DownloadReason();
}

const Brenvik::Util::IDownloadStatusSource* ObservedDownloader::StatusSource() const
{
    // Points into the wrapped downloader: not to be kept beyond this object's life.
    return dynamic_cast<const Brenvik::Util::IDownloadStatusSource*>(m_inner.get());
}

QString ObservedDownloader::ServerFileName() const
{
    const auto* source = dynamic_cast<const Brenvik::Util::IServerFileNameSource*>(m_inner.get());
    return source != nullptr ? source->ServerGivenFileName() : QString();
}

void ObservedDownloader::ShareRateLimiter(std::shared_ptr<Brenvik::Util::RateLimiter> shared)
{
    // A wrapped downloader without this interface runs without the shared limit, and the caller is
    // not told.
    if (auto* user = dynamic_cast<Brenvik::Util::ISharedRateLimitUser*>(m_inner.get()))
        user->ShareRateLimiter(std::move(shared));
}

const Brenvik::Util::IResumeStateSource* ObservedDownloader::ResumeState() const
{
    return dynamic_cast<const Brenvik::Util::IResumeStateSource*>(m_inner.get());
}

} // namespace Brenvik::Fetch
