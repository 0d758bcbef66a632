#pragma once

#include <QString>
#include <QUrl>

#include <vector>

namespace Brenvik::Fetch {

// Everything the command line decides, after validation. A plain value, copied freely.
struct FetchOptions {
    std::vector<QUrl> urls;       // distinct, in the order first given
    QString outputDir;            // absolute, exists and is writable
    bool overwrite = false;
    bool useCache = true;
    QString cacheDir;             // absolute; empty when useCache is false
    bool cacheDirExplicit = false; // given with --cache-dir, so failing to use it is an error
    QString userAgent;
    double stallTimeoutSeconds = 120; // 0: never
    bool quiet = false;
    bool json = false;
    bool head = false;
    int headTimeoutMs = 10000;
    int maxRedirects = 5;
    bool verbose = false;
};

} // namespace Brenvik::Fetch
