#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/IDownloader.h"

#include <QString>

#include <optional>

class QUrl;

namespace Brenvik::Util {
class ReplyWriteChannel;
class WriterThread;
} // namespace Brenvik::Util

// The steps both downloaders take before a download's first request and at a 304, worded and
// logged alike. Stateless; called on the downloader's thread with its own parts.
namespace Brenvik::Util::DownloadStart {

// Names the writer's thread after `url` and starts it. Why the download cannot start when the
// system gives no thread (logged): without it the writer would take no chunk and never close.
std::optional<DownloadReason> StartWriterThread(WriterThread& thread, const QUrl& url);
// Makes `channel` check the file against `digest` ("sha256=HEX"; empty: no check). Why the
// download cannot start when the text is unusable (logged).
std::optional<DownloadReason> ExpectDigest(ReplyWriteChannel& channel, const QString& digest, const QUrl& url);
// Whether the cached copy and the downloaded file have different names, by `func` when it is set,
// else by their last path components.
bool NamesDiffer(const IDownloader::IsFileNamesDiffersFunc& func, const QString& cachedFile,
                 const QString& downloadedFile);

} // namespace Brenvik::Util::DownloadStart
