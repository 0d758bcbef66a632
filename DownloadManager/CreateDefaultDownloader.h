#pragma once

#include "DownloadManager/Export.h"
#include "DownloadManager/ExtraRequestHeaders.h"
#include "DownloadManager/IDownloadObserver.h"
#include "DownloadManager/IDownloader.h"
#include "host/IInternetConnectionChecker.h"

#include <memory>

namespace Brenvik::Util {

// The library's own downloader, as the manager creates it when no factory is set. A host's factory
// may use it to wrap or decorate the default downloader. Call it on the thread that will own the
// downloader (the manager's thread).
// Downloaders made on one thread share network managers, six at most on each (see NetworkManagerPool),
// and reuse the writer threads of earlier downloaders (see WriterThreadPool).
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker);
// The same, sending `extraHeaders` with each of its requests.
BRENVIK_DM_EXPORT std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ExtraRequestHeaders& extraHeaders);

} // namespace Brenvik::Util
