/*
 * Builds a ResumableDownloaderQt from the caller's options and the calling thread's pools, and
 * hands it over as an IDownloader. The second overload also sets extra request headers before
 * returning.
 */
#include "DownloadManager/CreateResumableDownloader.h"

#include "DownloadManager/DownloaderQt/NetworkManagerPool.h"
#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"

namespace Brenvik::Util {

// DownloadManager calls its factory with the observer and checker alone, and a default argument is
// not part of a function's type, so a host wraps this call in a lambda that supplies the options.
std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options)
{
    auto downloader = std::make_unique<ResumableDownloaderQt>(observer, connectionChecker, options,
                                                              WriterThreadPool::ForThread(), nullptr);
    downloader->UseNetworkManagerPool(NetworkManagerPool::ForThread());
    return downloader;
}

// The options have no default here: a caller that only wants headers passes {} for them.
std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const ExtraRequestHeaders& extraHeaders)
{
    auto downloader = std::make_unique<ResumableDownloaderQt>(observer, connectionChecker, options,
                                                              WriterThreadPool::ForThread(), nullptr);
    downloader->UseNetworkManagerPool(NetworkManagerPool::ForThread());
    downloader->SetExtraRequestHeaders(extraHeaders);
    return downloader;
}

} // namespace Brenvik::Util
