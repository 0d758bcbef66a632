/*
 * Builds the resumable downloader along the same three paths as the default one: nothing shared
 * without an environment, a wrapper with a recipe when the environment has transfer threads, and
 * otherwise a ResumableDownloaderQt on the shared pools. The options go to the constructor in each
 * path. The transport choice adds a step when there is an environment, because a curl transfer
 * also needs a session. The public overloads supply defaults and pass everything to Make.
 */
#include "DownloadManager/CreateResumableDownloader.h"

#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"
#include "DownloadManager/Environment/TransferEnvironmentParts.h"
#include "DownloadManager/Environment/TransferThread.h"
#include "DownloadManager/Environment/TransferThreadSet.h"
#include "DownloadManager/Engine/CurlTransport.h"
#include "DownloadManager/Engine/TransferThreadDownloader.h"

namespace Brenvik::Util {

namespace {

// Whoever adds a setting must apply it in each of the three branches, since they construct their
// downloaders separately.
std::unique_ptr<IDownloader> Make(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const std::shared_ptr<TransferEnvironment>& environment,
    const ExtraRequestHeaders& extraHeaders)
{
    // No pool and no curl session is handed over here, whatever transport the options name.
    if (!environment) {
        auto downloader =
            std::make_unique<ResumableDownloaderQt>(observer, connectionChecker, options, nullptr, nullptr);
        downloader->SetExtraRequestHeaders(extraHeaders);
        return downloader;
    }
    const TransferEnvironment::Parts& parts = environment->Internals();
    if (parts.transferThreads) {
        // Options and headers are captured by value because the recipe may run after the caller's
        // objects are gone. The arguments `relay`, `checker`, `on` and `directories` are supplied
        // by the wrapper when it runs.
        auto makeInner = [options, extraHeaders](
                             IDownloadObserver* relay,
                             const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& checker,
                             TransferThread& on, const std::shared_ptr<DirectorySource>& directories) {
            auto inner = std::make_unique<ResumableDownloaderQt>(relay, checker, options, on.WriterThreads(), nullptr);
            inner->UseNetworkManagerPool(on.NetworkManagers());
            // The session belongs to the transfer thread this download was given, so it is passed
            // only when the options ask for curl; other transports use the network managers set
            // above.
            if (options.transport == Transport::Curl)
                inner->UseCurlSession(on.Curl());
            inner->UseDirectorySource(directories);
            inner->SetExtraRequestHeaders(extraHeaders);
            // Converted by hand so that the deduced return type is the interface pointer.
            return std::unique_ptr<IDownloader>(std::move(inner));
        };
        // A partial file named by the options needs no directory.
        const int directories = options.partialFile.isEmpty() ? 1 : 0;
        // The cached file's name is part of the expected signature but has no influence here.
        auto directoriesFor = [directories](const QString&) { return directories; };
        return std::make_unique<ResumableTransferThreadDownloader>(observer, connectionChecker, parts.transferThreads,
                                                                   parts.removals, makeInner, directoriesFor);
    }
    auto downloader =
        std::make_unique<ResumableDownloaderQt>(observer, connectionChecker, options, parts.writerThreads, nullptr);
    downloader->UseNetworkManagerPool(parts.networkManagers);
    // With no transfer thread to borrow a session from, one is made for this downloader, using the
    // environment's proxy and extra CA certificates so that curl follows the same settings.
    if (options.transport == Transport::Curl)
        downloader->UseCurlSession(CurlTransport::MakeSession(parts.settings.proxy, parts.settings.extraCaCertificates));
    downloader->SetExtraRequestHeaders(extraHeaders);
    return downloader;
}

} // namespace

std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options)
{
    // A null environment selects the unshared branch of Make.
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
    // No extra headers are sent for this overload.
    return Make(observer, connectionChecker, options, environment, {});
}

std::unique_ptr<IDownloader> CreateResumableDownloader(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, const std::shared_ptr<TransferEnvironment>& environment,
    const ExtraRequestHeaders& extraHeaders)
{
    return Make(observer, connectionChecker, options, environment, extraHeaders);
}

} // namespace Brenvik::Util
