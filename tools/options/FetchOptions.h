#pragma once

#include "DownloadManager/ExtraRequestHeaders.h"
#include "DownloadManager/ProxySettings.h"
#include "DownloadManager/Transport.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <vector>

namespace Brenvik::Fetch {

// Everything the command line decides, after validation. A plain value, copied freely.
struct FetchOptions {
    std::vector<QUrl> urls; // distinct, in the order first given
    // Beside `urls`, one for each when any is given: the digest that URL's file must have, as
    // "sha256=HEX"; empty for a URL without one.
    std::vector<QString> checksums;
    QString outputDir;      // absolute, exists and is writable
    QString outputName;     // -O: the one URL's file name in outputDir; empty: the download's
    bool toStdout = false;  // -O -: the one URL's body goes to standard output, no file is placed
    bool overwrite = false;
    bool timestamping = false; // -N: a current file in outputDir is kept as it is
    bool useCache = true;
    QString cacheDir;              // absolute; empty when useCache is false
    bool cacheDirExplicit = false; // given with --cache-dir, so failing to use it is an error
    QString userAgent;
    Brenvik::Util::ExtraRequestHeaders headers; // -H, none of the library's own
    QStringList caCertificates;                 // absolute paths of PEM files trusted beside the system's
    double stallTimeoutSeconds = 120;           // no byte for this long is a lost connection; 0: never
    int connectTimeoutMs = 0;                   // no answer to a request for this long fails that attempt; 0: never
    int maxTimeMs = 0;                          // a download running this long fails, waits included; 0: never
    qint64 rateLimit = 0;                       // bytes a second all downloads together read at most; 0: no limit
    bool serverFileNames = false;               // -J: each file is named as the server names it
    bool continueDownload = false;              // -c: an output file or partial bytes are continued as they are
    int retries = 3;                            // failed attempts in a row without a new byte; 0: none
    double retryMaxTimeSeconds = 0;             // no retry starts later after a URL's start; 0: no limit
    int parallel = 50;                          // downloads running at once; the rest wait in order
    bool quiet = false;
    bool json = false;
    bool head = false;
    int headTimeoutMs = 10000;
    int maxRedirects = 5;
    // --transport: what carries the downloads. libcurl where the build has it: on many files at
    // once it costs half the CPU and a third of the memory of Qt's stack, and is no slower anywhere.
    Brenvik::Util::Transport transport = Brenvik::Util::TransportAvailable(Brenvik::Util::Transport::Curl)
                                             ? Brenvik::Util::Transport::Curl
                                             : Brenvik::Util::Transport::QtNetwork;
    bool verbose = false;
    Brenvik::Util::ProxySettings proxies; // -x, --noproxy and the environment's proxy variables
    // -u: the login each URL carries as its user info, so that it goes only to the host that asks.
    QString loginUser;
    QString loginPassword;
    bool loginPasswordMissing = false; // -u without ":password": to be asked for, then ApplyLogin
};

} // namespace Brenvik::Fetch
