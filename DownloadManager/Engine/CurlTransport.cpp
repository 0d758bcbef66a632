#include "DownloadManager/Engine/CurlTransport.h"

#ifdef BRENVIK_WITH_CURL
#include "DownloadManager/Engine/CurlAttempt.h"
#include "DownloadManager/Environment/CurlSession.h"
#endif

namespace Brenvik::Util::CurlTransport {

#ifdef BRENVIK_WITH_CURL

bool BuiltIn()
{
    return true;
}

std::shared_ptr<CurlSession> MakeSession(std::optional<ProxySettings> proxy, const QStringList& extraCaCertificates)
{
    return std::make_shared<CurlSession>(std::move(proxy), extraCaCertificates);
}

std::unique_ptr<IDownloadAttempt> MakeAttempt(DownloaderNetwork& network, RedirectFollower& follower,
                                              ReplyWriteChannel& channel,
                                              std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker,
                                              IDownloadAttempt::Hooks hooks,
                                              std::function<std::shared_ptr<CurlSession>()> session)
{
    return std::make_unique<CurlAttempt>(network, follower, channel, std::move(checker), std::move(hooks),
                                         std::move(session));
}

#else

bool BuiltIn()
{
    return false;
}

std::shared_ptr<CurlSession> MakeSession(std::optional<ProxySettings>, const QStringList&)
{
    return nullptr;
}

std::unique_ptr<IDownloadAttempt> MakeAttempt(DownloaderNetwork&, RedirectFollower&, ReplyWriteChannel&,
                                              std::shared_ptr<Brenvik::App::IInternetConnectionChecker>,
                                              IDownloadAttempt::Hooks, std::function<std::shared_ptr<CurlSession>()>)
{
    return nullptr;
}

#endif

} // namespace Brenvik::Util::CurlTransport
