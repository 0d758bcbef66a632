#pragma once

#include "DownloadManager/Export.h"
#include "DownloadManager/ExtraRequestHeaders.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"
#include "DownloadManager/ResumableDownloaderOptions.h"
#include "DownloadManager/TransferEnvironment.h"
#include "host/IInternetConnectionChecker.h"

#include <memory>

namespace Brenvik::Util {

// A downloader that resumes: Pause and Resume work, and a lost connection or a passing server
// error is retried from the bytes already on disk. Results, file naming and reports are those of
// the default downloader. A host chooses it through DownloadManager::SetCustomCreateDownloader;
// call it on the thread that will own the downloader (the manager's thread). What it shares with
// other downloads, with an environment or without one, is as for CreateDefaultDownloader.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options = {});
// The same, sending `extraHeaders` with each of its requests.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const ExtraRequestHeaders& extraHeaders);
// Sharing `environment`'s network managers and writer threads; null: nothing shared.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const std::shared_ptr<TransferEnvironment>& environment);
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const std::shared_ptr<TransferEnvironment>& environment,
    const ExtraRequestHeaders& extraHeaders);

} // namespace Brenvik::Util
