#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Engine/AttemptResult.h"
#include "DownloadManager/ResumableDownloaderOptions.h"

#include <QtGlobal>

#include <chrono>
#include <optional>

namespace Brenvik::Util {

// What the download went through before this attempt.
struct DownloadHistory {
    int fruitless = 0;          // failed attempts in a row before this one that brought no new byte
    bool restartedFromZero = false;
    bool refetched = false;     // the unconditional fetch after a 304 has been made
    bool hasCachedCopy = false; // a cached copy was handed to Download
    qint64 elapsedMs = 0;       // since Download
    double jitter = 0.5;        // in [0, 1]: where in the upper half of a back-off the wait falls
};

struct Decision {
    enum class Kind {
        Finish,          // report `code`
        Retry,           // another attempt after `delay`, with a range when `withRange`
        Refetch,         // the unconditional fetch after a 304 whose file names differ
        RestartFromZero, // drop the bytes on disk and fetch the whole file
        Fail,            // report `code` for `reason`
    };
    Kind kind = Kind::Fail;
    int code = 0;
    DownloadReason reason; // Fail: why, in the words to report; Retry: kept should the download end first
    std::chrono::milliseconds delay{0};
    bool withRange = false;
    int fruitless = 0; // the history's count after this attempt
};

// Pure: the same inputs give the same decision; no clock, no network, no file.
namespace ResumePolicy {
// The answers a later attempt can get past.
bool RetryableStatus(int status);
// The wait before the next attempt after `fruitless` attempts in a row without a new byte, the
// last of which (when it failed) brought `lastGain` bytes.
std::chrono::milliseconds Backoff(int fruitless, qint64 lastGain, const ResumableDownloaderOptions& options,
                                  double jitter);
Decision Decide(const AttemptResult& attempt, const DownloadHistory& history,
                const ResumableDownloaderOptions& options);
} // namespace ResumePolicy

// The default downloader's: every failure is the end; a 304 as the resumable one takes it.
namespace NoRetryPolicy {
Decision Decide(const AttemptResult& attempt, const DownloadHistory& history);
} // namespace NoRetryPolicy

} // namespace Brenvik::Util
