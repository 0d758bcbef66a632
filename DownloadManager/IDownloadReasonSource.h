#pragma once

#include "DownloadManager/DownloadReason.h"

namespace Brenvik::Util {

// Implemented, beside IDownloader, by a downloader that can say why it finished. The manager asks
// on its own thread while it handles that downloader's finish report, so the answer must describe
// the report being handled. A downloader without it yields DownloadReason::Category::Unknown.
class IDownloadReasonSource {
public:
    virtual ~IDownloadReasonSource() = default;
    virtual DownloadReason FinishReason() const = 0;
};

} // namespace Brenvik::Util
