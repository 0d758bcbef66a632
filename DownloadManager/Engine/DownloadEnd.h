#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/IDownloader.h"

#include <QString>

#include <optional>

class QUrl;

namespace Brenvik::Util {
class FileWriterQt;
class IDownloadObserver;
class ReplyWriteChannel;
} // namespace Brenvik::Util

// The checks both downloaders make once a download's file is closed, and the reports that follow,
// worded and logged alike. Stateless; called on the downloader's thread with its own parts.
namespace Brenvik::Util::DownloadEnd {

// A failure with the code to report for it.
struct Failure {
    int code = 0;
    DownloadReason reason;
};

// Why the file at `path` did not get all its bytes: the writer's last error when it had one.
DownloadReason WriteFailure(FileWriterQt& writer, const QString& path);
// For the complete, closed file at `path`: nothing when it has the digest `channel` expects, or
// none is expected. Else code 3 when its bytes are not the file asked for (a bad answer, as a cut
// one is) or code 4 when it cannot be read back, with `httpStatus` of the answer it came from.
std::optional<Failure> CheckDigest(ReplyWriteChannel& channel, const QString& path, int httpStatus);
// The INFO line of a download whose file failed its checks.
void LogFailure(const QUrl& url, const DownloadReason& why);
// The INFO line of a download whose answer failed: `error` is Qt's text, or the reason's.
void LogConnectionFailure(const QUrl& url, const QString& error);
// The finish event to `observer`, when there is one.
void Report(IDownloadObserver* observer, const QUrl& url, const IDownloader::Result& result);

} // namespace Brenvik::Util::DownloadEnd
