#include "DownloadManager/CreateResumableDownloader.h"

#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"
#include "DownloadManager/Environment/TransferEnvironmentParts.h"

namespace Brenvik::Util {

namespace {

std::unique_ptr<ResumableDownloaderQt> Make(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const std::shared_ptr<TransferEnvironment>& environment)
{
    if (!environment)
        return std::make_unique<ResumableDownloaderQt>(observer, connectionChecker, options, nullptr, nullptr);
    const TransferEnvironment::Parts& parts = environment->Internals();
    auto downloader =
        std::make_unique<ResumableDownloaderQt>(observer, connectionChecker, options, parts.writerThreads, nullptr);
    downloader->UseNetworkManagerPool(parts.networkManagers);
    return downloader;
}

} // namespace

std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options)
{
    return CreateResumableDownloader(observer, connectionChecker, options, nullptr);
}

std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const ExtraRequestHeaders& extraHeaders)
{
    return CreateResumableDownloader(observer, connectionChecker, options, nullptr, extraHeaders);
}

std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const std::shared_ptr<TransferEnvironment>& environment)
{
    return Make(observer, connectionChecker, options, environment);
}

std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const std::shared_ptr<TransferEnvironment>& environment,
    const ExtraRequestHeaders& extraHeaders)
{
    auto downloader = Make(observer, connectionChecker, options, environment);
    downloader->SetExtraRequestHeaders(extraHeaders);
    return downloader;
}

} // namespace Brenvik::Util
