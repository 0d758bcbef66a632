#pragma once

#include "DownloadManager/IDownloadObserver.h"

namespace Brenvik::Util {

// The numbers that cross the library's interface. They are stable: hosts store and compare them.

// IDownloader::Result::code, ordered by weight: a downloader combining two codes reports the larger.
namespace ResultCode {
constexpr int Written = 0;        // the body was written and the file closed; filename: that file
constexpr int NotModified = 1;    // the server answered 304 and the cached copy holds; filename: it
constexpr int Cancelled = 2;      // stopped through Cancel; filename: the partial file, or empty
constexpr int NetworkFailure = 3; // the transfer failed (network error, no connection, bad answer)
constexpr int LocalFailure = 4;   // no temporary directory, or the file could not be opened or written
} // namespace ResultCode

// The finishCode of DownloadManager::DownloadComplete.
namespace FinishCode {
constexpr int FileAvailable = 0; // `filename` names the file: new, from the cache, or the cached copy
constexpr int Cancelled = 1;
constexpr int NetworkFailure = 2;
constexpr int FileFailure = 3;
} // namespace FinishCode

// The events of IDownloadObserver::Update, by the names of their payloads.
namespace ObserverEvent {
constexpr IDownloadObserver::Event Progress = IDownloadObserver::ProgressEvent; // pair<QUrl, double>
constexpr IDownloadObserver::Event Finish = IDownloadObserver::FinishEvent;     // pair<QUrl, IDownloader::Result>
} // namespace ObserverEvent

// IDownloader::Result::mtime when the server sent no usable Last-Modified header.
constexpr long long kNoLastModified = 4294967295LL;

} // namespace Brenvik::Util
