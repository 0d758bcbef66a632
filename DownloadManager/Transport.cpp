/*
 * Qt's transport is always available; curl's depends on what CurlTransport::BuiltIn() reports.
 */
#include "DownloadManager/Transport.h"

#include "DownloadManager/Engine/CurlTransport.h"

namespace Brenvik::Util {

bool TransportAvailable(Transport transport)
{
    return transport == Transport::QtNetwork || CurlTransport::BuiltIn();
}

} // namespace Brenvik::Util
