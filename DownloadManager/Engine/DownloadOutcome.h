#pragma once

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/IDownloader.h"

#include <QString>

#include <utility>

namespace Brenvik::Util {

// How one download ended: the result a downloader reports and the reason behind it. A value type.
struct DownloadOutcome {
    IDownloader::Result result;
    DownloadReason reason;

    static DownloadOutcome Written(long long mtime, const QString& file, int httpStatus)
    {
        return {{ResultCode::Written, mtime, file}, {DownloadReason::Category::None, httpStatus, {}, {}, {}}};
    }
    static DownloadOutcome NotModified(const QString& cachedFile, int httpStatus)
    {
        return {{ResultCode::NotModified, 0, cachedFile},
                {DownloadReason::Category::NotModified,
                 httpStatus,
                 QStringLiteral("the server answered 304 Not Modified; the cached copy is current"),
                 {},
                 {}}};
    }
    static DownloadOutcome Cancelled(const QString& partialFile)
    {
        return {{ResultCode::Cancelled, 0, partialFile},
                {DownloadReason::Category::Cancelled, 0, QStringLiteral("cancelled"), {}, {}}};
    }
    static DownloadOutcome NetworkFailure(const QString& partialFile, DownloadReason why)
    {
        return {{ResultCode::NetworkFailure, 0, partialFile}, std::move(why)};
    }
    static DownloadOutcome LocalFailure(const QString& file, long long mtime, DownloadReason why)
    {
        return {{ResultCode::LocalFailure, mtime, file}, std::move(why)};
    }

    // Codes are ordered by weight: of the recorded code and a new one, the larger wins, and a code
    // that wins brings its reason along.
    void Combine(int code, DownloadReason reasonOfCode)
    {
        if (code <= result.code)
            return;
        result.code = code;
        reason = std::move(reasonOfCode);
    }
};

} // namespace Brenvik::Util
