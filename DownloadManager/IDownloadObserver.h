#pragma once

#include <any>

namespace Brenvik::Util {

// Receiver of a downloader's reports. Update is called on the thread that owns the downloader, and
// may be called while the observer's own call into that downloader is still on the stack.
class IDownloadObserver {
public:
    enum Event : int {
        ProgressEvent = 0, // payload std::pair<QUrl, double>: URL and received fraction (0.0 to 1.0)
        FinishEvent = 1,   // payload std::pair<QUrl, IDownloader::Result>
    };

    virtual ~IDownloadObserver() = default;
    virtual void Update(Event event, const std::any& value) = 0;
};

} // namespace Brenvik::Util
