#pragma once

#include "DownloadManager/ISharedRateLimitUser.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloadReasonSource.h"
#include "DownloadManager/IDownloadStatusSource.h"
#include "DownloadManager/IDownloader.h"
#include "DownloadManager/IResumeStateSource.h"

#include <QUrl>

#include <functional>
#include <memory>

namespace Brenvik::Fetch {

// Wraps a downloader, forwarding every call, and stands between it and the manager as its
// observer, so that a listener hears each report before the manager does and learns what the
// manager's signals leave out: the bytes written, the downloader's own result (a 304 shows only
// here) and its lifetime. Owned by the manager (through its factory) and used on its thread; the
// listener must outlive it.
class ObservedDownloader : public Brenvik::Util::IDownloader,
                           public Brenvik::Util::IDownloadObserver,
                           public Brenvik::Util::IDownloadReasonSource,
                           public Brenvik::Util::ISharedRateLimitUser {
public:
    // Called on the manager's thread, from inside the wrapped downloader's calls and reports.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void DownloaderCreated() = 0;
        // `url` as the manager asked for it, before the download starts.
        virtual void DownloaderStarted(const QUrl& url, ObservedDownloader* downloader) = 0;
        virtual void DownloaderProgressed(const QUrl& url) = 0;
        // Returns where the listener moved the finished file, reported to the manager instead;
        // empty when it left it where it is.
        virtual QString DownloaderFinished(const QUrl& url, const Brenvik::Util::IDownloader::Result& result) = 0;
        // The wrapped downloader is gone already; `downloader` must not be called.
        virtual void DownloaderDestroyed(ObservedDownloader* downloader) = 0;
    };

    // Makes the wrapped downloader, which must report to the observer it is given.
    using CreateInner = std::function<std::unique_ptr<Brenvik::Util::IDownloader>(Brenvik::Util::IDownloadObserver*)>;

    ObservedDownloader(Brenvik::Util::IDownloadObserver* observer, const CreateInner& createInner, Listener* listener);
    ~ObservedDownloader() override;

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
    // The wrapped downloader's reason, or Unknown when it gives none; the manager asks it while it
    // handles this downloader's finish report.
    Brenvik::Util::DownloadReason FinishReason() const override;
    // The wrapped downloader's, or null when it does not resume.
    const Brenvik::Util::IResumeStateSource* ResumeState() const;
    // The wrapped downloader's live status, or null when it gives none.
    const Brenvik::Util::IDownloadStatusSource* StatusSource() const;
    // The name the server gave the wrapped downloader's file; empty when it gives none.
    QString ServerFileName() const;
    // To the wrapped downloader, so that a wrapped download of the library is held to the
    // manager's rate limit as an unwrapped one is.
    void ShareRateLimiter(std::shared_ptr<Brenvik::Util::RateLimiter> shared) override;

private:
    Brenvik::Util::IDownloadObserver* const m_observer; // the manager; not owned
    Listener* const m_listener;                         // not owned, outlives this
    QUrl m_url;                                         // as the manager asked for it
    // Reports to this object; the destructor releases it before telling the listener.
    std::unique_ptr<Brenvik::Util::IDownloader> m_inner;
};

} // namespace Brenvik::Fetch
