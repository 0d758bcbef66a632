#pragma once

#include "DownloadManager/Engine/IDownloadAttempt.h"
#include "DownloadManager/ProxySettings.h"
#include "host/IInternetConnectionChecker.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace Brenvik::Util {

class CurlSession;
class DownloaderNetwork;
class RedirectFollower;
class ReplyWriteChannel;

// The curl transport as the rest of the library reaches it, whether or not it is built in: what
// needs libcurl stays behind these functions. Stateless; the thread rules are CurlAttempt's and
// CurlSession's.
namespace CurlTransport {

bool BuiltIn();
// A session on the calling thread (see CurlSession); null when the transport is not built in.
std::shared_ptr<CurlSession> MakeSession(std::optional<ProxySettings> proxy, const QStringList& extraCaCertificates);
// A CurlAttempt (see there); null when the transport is not built in.
std::unique_ptr<IDownloadAttempt> MakeAttempt(DownloaderNetwork& network, RedirectFollower& follower,
                                              ReplyWriteChannel& channel,
                                              std::shared_ptr<Brenvik::App::IInternetConnectionChecker> checker,
                                              IDownloadAttempt::Hooks hooks,
                                              std::function<std::shared_ptr<CurlSession>()> session);

} // namespace CurlTransport

} // namespace Brenvik::Util
