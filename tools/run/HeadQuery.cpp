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
        Brenvik::Util::UrlRemoteMetadata metadata =
            Brenvik::Util::GetUrlRemoteMetadata(url.toString(QUrl::FullyEncoded), options.headTimeoutMs,
                                                options.maxRedirects, options.userAgent, options.headers);
        if (interrupted())
            return 130;
        // A negative length is a malformed answer, not a size: reported as none, and a failure.
        const bool malformedSize = metadata.size < 0;
        if (malformedSize)
            metadata.size = 0;
        // An error status is no answer, whatever headers came with it.
        const bool errorStatus = metadata.httpStatus >= 400;
        if (errorStatus) {
            metadata.lastModified = QDateTime();
            metadata.size = 0;
        }
        if (errorStatus || malformedSize || (!metadata.lastModified.isValid() && metadata.size == 0))
            anyEmpty = true;
        reporter.HeadAnswered(url, metadata);
    }
    return anyEmpty ? 1 : 0;
}

} // namespace Brenvik::Fetch
