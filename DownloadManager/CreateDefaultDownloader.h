#pragma once

#include "DownloadManager/DownloadSettings.h"
#include "DownloadManager/Export.h"
#include "DownloadManager/ExtraRequestHeaders.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"
#include "DownloadManager/TransferEnvironment.h"
#include "host/IInternetConnectionChecker.h"

#include <memory>

namespace Brenvik::Util {

// The library's own downloader, as the manager creates it when no factory is set. A host's factory
// may use it to wrap or decorate the default downloader. Call it on the thread that will own the
// downloader (the manager's thread).
//
// Made with an environment, the downloader shares that environment's network managers and writer
// threads with the other downloads made with it (see TransferEnvironment); the manager's default
// factory passes the manager's own (DownloadManager::GetTransferEnvironment). Made without one (or
// with a null one), it shares nothing: a writer thread and a network manager of its own, started
// and stopped with it. A factory that reaches no environment cannot know which manager calls it,
// so it gets nothing shared rather than a hidden one of the thread.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment);
// The same, sending `extraHeaders` with each of its requests.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment, const ExtraRequestHeaders& extraHeaders);

// Without an environment: a downloader that shares nothing.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker);
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ExtraRequestHeaders& extraHeaders);
// The same, with a rate limit, an expected digest or the server's file name as `settings` ask;
// `environment` may be null, as above.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment, const ExtraRequestHeaders& extraHeaders,
    const DownloadSettings& settings);

} // namespace Brenvik::Util
