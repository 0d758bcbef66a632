/*
 * Builds the default downloader in one of three forms, chosen by what the environment offers.
 * Without an environment the downloader gets no shared resources; with one that has transfer
 * threads, a TransferThreadDownloader is returned that is handed a recipe for the real
 * DownloaderQt; otherwise a DownloaderQt is built directly on the environment's writer threads and
 * network managers. The public overloads only fill in missing arguments and end in Make, so a
 * change to how downloaders are set up belongs there, in all three branches.
 */
#include "DownloadManager/CreateDefaultDownloader.h"

#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "DownloadManager/Environment/TransferEnvironmentParts.h"
#include "DownloadManager/Environment/TransferThread.h"
#include "DownloadManager/Environment/TransferThreadSet.h"
#include "DownloadManager/Engine/TransferThreadDownloader.h"

#include <optional>

namespace Brenvik::Util {

namespace {

// A null `settings` means ApplySettings is not called at all, which is how the overloads without
// settings differ from the last one.
std::unique_ptr<IDownloader> Make(IDownloadObserver* observer,
                                  const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                                  const std::shared_ptr<TransferEnvironment>& environment,
                                  const ExtraRequestHeaders& extraHeaders, const DownloadSettings* settings = nullptr)
{
    if (!environment) {
        auto downloader = std::make_unique<DownloaderQt>(observer, connectionChecker, nullptr, nullptr);
        downloader->SetExtraRequestHeaders(extraHeaders);
        if (settings)
            downloader->ApplySettings(*settings);
        return downloader;
    }
    // This is a reference into the environment, so it is used only during this call; the lambda
    // below must not capture it.
    const TransferEnvironment::Parts& parts = environment->Internals();
    if (parts.transferThreads) {
        // The pointer is only good during this call, while the recipe may run later, so the
        // settings are copied into it. An empty optional stands for the null pointer.
        std::optional<DownloadSettings> applied;
        if (settings)
            applied = *settings;
        // The inner downloader reports to `relay`, not to `observer`, and takes its writer
        // threads, network managers and curl-free setup from the thread it is given. Headers are
        // captured by value for the same reason as the settings.
        auto makeInner = [extraHeaders, applied](IDownloadObserver* relay,
                                        const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& checker,
                                        TransferThread& on, const std::shared_ptr<DirectorySource>& directories) {
            auto inner = std::make_unique<DownloaderQt>(relay, checker, on.WriterThreads(), nullptr);
            inner->UseNetworkManagerPool(on.NetworkManagers());
            inner->UseDirectorySource(directories);
            inner->SetExtraRequestHeaders(extraHeaders);
            if (applied)
                inner->ApplySettings(*applied);
            // The explicit conversion makes the lambda return the interface pointer; its deduced
            // type would otherwise be that of the concrete class.
            return std::unique_ptr<IDownloader>(std::move(inner));
        };
        // The refetch after a 304 whose file names differ takes a second directory.
        auto directoriesFor = [](const QString& cachedFile) { return cachedFile.isEmpty() ? 1 : 2; };
        return std::make_unique<TransferThreadDownloader>(observer, connectionChecker, parts.transferThreads,
                                                          parts.removals, makeInner, directoriesFor);
    }
    // No transfer threads here: the downloader is created at once and reports straight to
    // `observer`, sharing only the pools.
    auto downloader = std::make_unique<DownloaderQt>(observer, connectionChecker, parts.writerThreads, nullptr);
    downloader->UseNetworkManagerPool(parts.networkManagers);
    downloader->SetExtraRequestHeaders(extraHeaders);
    if (settings)
        downloader->ApplySettings(*settings);
    return downloader;
}

} // namespace

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker)
{
    // The nullptr becomes a null environment, which leads to the branch of Make that shares
    // nothing.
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
    // Empty braces mean no extra headers.
    return Make(observer, connectionChecker, environment, {});
}

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment, const ExtraRequestHeaders& extraHeaders)
{
    return Make(observer, connectionChecker, environment, extraHeaders);
}

std::unique_ptr<IDownloader> CreateDefaultDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const std::shared_ptr<TransferEnvironment>& environment, const ExtraRequestHeaders& extraHeaders,
    const DownloadSettings& settings)
{
    // Passing the address is enough, as Make either applies the settings before it returns or
    // copies them.
    return Make(observer, connectionChecker, environment, extraHeaders, &settings);
}

} // namespace Brenvik::Util
