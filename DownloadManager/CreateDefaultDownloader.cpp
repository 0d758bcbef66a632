#include "DownloadManager/CreateDefaultDownloader.h"

#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "DownloadManager/Environment/TransferEnvironmentParts.h"

namespace Brenvik::Util {

namespace {

std::unique_ptr<DownloaderQt> Make(IDownloadObserver* observer,
                                   const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                                   const std::shared_ptr<TransferEnvironment>& environment)
{
    if (!environment)
        return std::make_unique<DownloaderQt>(observer, connectionChecker, nullptr, nullptr);
    const TransferEnvironment::Parts& parts = environment->Internals();
    auto downloader = std::make_unique<DownloaderQt>(observer, connectionChecker, parts.writerThreads, nullptr);
    downloader->UseNetworkManagerPool(parts.networkManagers);
    return downloader;
}

} // namespace

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker)
{
    return CreateDefaultDownloader(observer, connectionChecker, nullptr);
}

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ExtraRequestHeaders& extraHeaders)
{
    return CreateDefaultDownloader(observer, connectionChecker, nullptr, extraHeaders);
}

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment)
{
    return Make(observer, connectionChecker, environment);
}

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment, const ExtraRequestHeaders& extraHeaders)
{
    auto downloader = Make(observer, connectionChecker, environment);
    downloader->SetExtraRequestHeaders(extraHeaders);
    return downloader;
}

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment, const ExtraRequestHeaders& extraHeaders,
    const DownloadSettings& settings)
{
    auto downloader = Make(observer, connectionChecker, environment);
    downloader->SetExtraRequestHeaders(extraHeaders);
    downloader->ApplySettings(settings);
    return downloader;
}

} // namespace Brenvik::Util
