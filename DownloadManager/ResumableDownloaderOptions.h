#pragma once

#include "DownloadManager/LoginSettings.h"
#include "DownloadManager/Transport.h"

#include <QString>
#include <QtGlobal>

#include <functional>

namespace Brenvik::Util {

// How the resumable downloader rides out a failing network. Plain values, so that a program can
// fill it from its command line; copied into each downloader made with it.
struct ResumableDownloaderOptions {
    // Attempts in a row that may fail without bringing a new byte before the download fails; an
    // attempt that brought bytes starts the count again. 0: no retry at all.
    int retries = 5;
    // The wait before a retry starts here, doubles with each attempt in a row that brought nothing
    // and stops growing at the cap; each wait is drawn from its upper half, so that many clients do
    // not come back at once.
    int backoffStartMs = 1000;
    int backoffCapMs = 30000;
    // A 429 or 503 asking to wait longer than this (Retry-After) ends the download instead.
    int retryAfterCapMs = 120000;
    // No retry starts later than this after the download began; the download fails instead.
    // 0: no limit.
    int maxRetryTimeMs = 0;
    // No byte for this long counts as a lost connection, and is retried as one. 0: no limit.
    int stallTimeoutMs = 0;
    // No answer (status and headers) to an attempt's request for this long counts as a failed
    // attempt, and is retried as one. 0: no limit.
    int connectTimeoutMs = 0;
    // The whole download, its waits and pauses included, fails once it has run this long. 0: no limit.
    int maxTimeMs = 0;
    // Non-empty: the download goes into this file, continuing after the bytes it holds, instead of
    // into a new temporary directory; the file stays when the download is cancelled or fails.
    QString partialFile;
    // The strong ETag or the Last-Modified date the bytes of `partialFile` came with, so that a
    // changed file is fetched whole instead of being spliced. Empty: the range is asked unchecked.
    QString partialValidator;
    // The whole size that the first answer for `partialFile` announced; -1 when unknown. An answer
    // that gives another total (a 206 or a 416) is another version of the file.
    qint64 partialTotal = -1;
    // Called on the downloader's thread when an answer whose body will be kept has arrived, before
    // its first byte reaches the file: the validator (as partialValidator takes it) and the whole
    // size (-1 when unknown) that the bytes about to be written belong to. Lets a host keep them
    // beside `partialFile`, so that a run killed mid-body continues only the same version.
    std::function<void(const QString& validator, qint64 total)> onResumeState;

    // As in DownloadSettings: this download's own rate limit (0: none), the digest its file must
    // have ("sha256=HEX"; empty: none; on a continued file it covers the bytes already there), and
    // whether the server's name for the file is used.
    qint64 rateLimitBytesPerSecond = 0;
    QString expectedDigest;
    bool useServerFileName = false;
    // As in DownloadSettings: the login for the origin's challenges, every attempt's.
    LoginSettings login;
    // What carries the requests; see TransportAvailable.
    Transport transport = Transport::QtNetwork;
};

} // namespace Brenvik::Util
