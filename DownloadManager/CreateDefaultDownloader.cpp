/*
 * Builds a DownloaderQt tied to the calling thread's writer and network-manager pools and hands it
 * over as an IDownloader. Both overloads take the same steps, and the second also sets extra
 * request headers.
 */
#include "DownloadManager/CreateDefaultDownloader.h"

#include "DownloadManager/DownloaderQt/DownloaderQt.h"

namespace Brenvik::Util {

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker)
{
    auto downloader =
        std::make_unique<DownloaderQt>(observer, connectionChecker, WriterThreadPool::ForThread(), nullptr);
    // ForThread runs here, so the pool is that of the thread calling this factory.
    downloader->UseNetworkManagerPool(NetworkManagerPool::ForThread());
    return downloader;
}

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ExtraRequestHeaders& extraHeaders)
{
    auto downloader =
        std::make_unique<DownloaderQt>(observer, connectionChecker, WriterThreadPool::ForThread(), nullptr);
    downloader->UseNetworkManagerPool(NetworkManagerPool::ForThread());
    // Set before the caller can start a download.
    downloader->SetExtraRequestHeaders(extraHeaders);
    return downloader;
}

} // namespace Brenvik::Util
