#pragma once

#include <memory>

namespace Brenvik::Util {

class RateLimiter;

// A downloader of the library that can read under the limit its manager shares among all its
// downloads. The manager hands its limiter to each downloader it makes that is one; a host's own
// downloader, or one wrapped by a host, is not held to that limit. Called on the downloader's thread.
class ISharedRateLimitUser {
public:
    virtual ~ISharedRateLimitUser() = default;
    // Null: no shared limit.
    virtual void ShareRateLimiter(std::shared_ptr<RateLimiter> shared) = 0;
};

} // namespace Brenvik::Util
