#pragma once

#include <memory>

namespace Brenvik::Util {

class RateLimiter;

// Implemented, beside IDownloader, by a downloader that can read under the limit its manager
// shares among all its downloads (DownloadManager::SetRateLimit). The manager hands its limiter to
// each downloader it makes that is one: the library's downloaders are. A host's downloader that
// wraps one of them implements it too and passes the limiter on, so that the wrapped download is
// held to the manager's limit; to a host the limiter is opaque. Called on the downloader's thread.
class ISharedRateLimitUser {
public:
    virtual ~ISharedRateLimitUser() = default;
    // Null: no shared limit.
    virtual void ShareRateLimiter(std::shared_ptr<RateLimiter> shared) = 0;
};

} // namespace Brenvik::Util
