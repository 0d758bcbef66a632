#include "tools/run/HeadQuery.h"

#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "tools/terminal/Reporter.h"

namespace Brenvik::Fetch {

int HeadQuery::Run(const FetchOptions& options, Reporter& reporter, const std::function<bool()>& interrupted)
{
    bool anyEmpty = false;
    for (const QUrl& url : options.urls) {
        if (interrupted())
            return 130;
        const Brenvik::Util::UrlRemoteMetadata metadata =
            Brenvik::Util::GetUrlRemoteMetadata(url.toString(QUrl::FullyEncoded), options.headTimeoutMs,
                                                options.maxRedirects, options.userAgent, options.headers);
        if (interrupted())
            return 130;
        if (!metadata.lastModified.isValid() && metadata.size == 0)
            anyEmpty = true;
        reporter.HeadAnswered(url, metadata);
    }
    return anyEmpty ? 1 : 0;
}

} // namespace Brenvik::Fetch
