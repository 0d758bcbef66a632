#pragma once

#include "DownloadManager/LoginSettings.h"

#include <QString>
#include <QtGlobal>

namespace Brenvik::Util {

// What a host may ask of one download beside its URL. Plain values, copied into the downloader
// made with them (CreateDefaultDownloader); the resumable downloader takes the same fields in its
// options.
struct DownloadSettings {
    // The most this download reads per second; 0: no limit of its own. The manager's limit
    // (DownloadManager::SetRateLimit) applies on top of it.
    qint64 rateLimitBytesPerSecond = 0;
    // "sha256=HEX" (also sha512, sha1, md5): a file with another digest is never reported as
    // written; it fails with DownloadReason::Category::ChecksumMismatch. Empty: no check.
    QString expectedDigest;
    // Save the file under the name the server gives (Content-Disposition), else under the last
    // redirection target's name, cleaned by SafeFileName and without leading dots. False: the
    // URL's names only, as before.
    bool useServerFileName = false;
    // No answer's headers within this many milliseconds fails the download (timed-out); 0: Qt's own.
    int connectTimeoutMs = 0;
    // No byte for this many milliseconds while the body arrives fails it (stalled); 0: no limit.
    int stallTimeoutMs = 0;
    // The login the origin's challenge is answered with, and only the origin's (see LoginSettings).
    LoginSettings login;
};

} // namespace Brenvik::Util
