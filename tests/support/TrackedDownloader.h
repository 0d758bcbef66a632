#pragma once

#include "DownloadManager/IDownloadReasonSource.h"
#include "DownloadManager/IDownloader.h"

#include <atomic>
#include <memory>
#include <utility>

namespace Brenvik::Test {

// What a test learns about one downloader it wraps: how far it got and whether it is gone. Shared
// by the decorator and the test; the flag is set on the manager's thread, read on any.
struct DownloaderTrack {
    std::atomic<bool> destroyed{false};
    // Valid until `destroyed` is set; owned by the decorator.
    Brenvik::Util::IDownloader* inner = nullptr;
};

// Forwards every call to the downloader it owns and records when that one is gone: by the time the
// flag is set the inner destructor has returned (for the library's downloader: its writer thread
// stopped), so nothing of it can report later. Owned by the manager, used on the manager's thread.
class TrackedDownloader : public Brenvik::Util::IDownloader, public Brenvik::Util::IDownloadReasonSource {
public:
    TrackedDownloader(std::unique_ptr<IDownloader> inner, std::shared_ptr<DownloaderTrack> track)
        : m_inner(std::move(inner)), m_track(std::move(track))
    {
        m_track->inner = m_inner.get();
    }
    ~TrackedDownloader() override
    {
        m_inner.reset();
        m_track->inner = nullptr;
        m_track->destroyed = true;
    }

    qint64 GetDownloadedSize() override { return m_inner->GetDownloadedSize(); }
    void SetAutoRemoveTemporaryFiles(bool on) override { m_inner->SetAutoRemoveTemporaryFiles(on); }
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& f) override { m_inner->SetIsFileNamesDiffersFunc(f); }
    void Pause() override { m_inner->Pause(); }
    void Resume() override { m_inner->Resume(); }
    void Cancel() override { m_inner->Cancel(); }
    void Abort() override { m_inner->Abort(); }
    void Download(const QUrl& url, const QString& agent, const QString& file, std::time_t time) override
    {
        m_inner->Download(url, agent, file, time);
    }

    // The wrapped downloader's reason, so that wrapping hides nothing from the manager.
    Brenvik::Util::DownloadReason FinishReason() const override
    {
        const auto* source = dynamic_cast<const Brenvik::Util::IDownloadReasonSource*>(m_inner.get());
        return source ? source->FinishReason() : Brenvik::Util::DownloadReason{};
    }

private:
    std::unique_ptr<IDownloader> m_inner;
    std::shared_ptr<DownloaderTrack> m_track;
};

} // namespace Brenvik::Test
