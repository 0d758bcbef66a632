#pragma once

#include "host/Export.h"
#include "host/ioPath.h"

#include <ctime>
#include <memory>
#include <string>

namespace Brenvik::Core {

// A host's store of downloaded files, keyed by MakeCacheKey of the URL. Shared with the download
// manager by std::shared_ptr and called on the manager's thread only.
class BRENVIK_HOST_EXPORT AbstractFileCache {
public:
    struct Entry {
        Brenvik::ioPath path;
        std::time_t mtime = 0;      // seconds since 1970-01-01 UTC; 0 means "no entry for the key"
        std::shared_ptr<void> lock; // held by a task while its download runs; never dereferenced
    };

    virtual ~AbstractFileCache();

    // Equal texts give equal keys; different texts practically never collide (hex SHA-256).
    static std::string MakeCacheKey(const std::string& text);

    virtual Entry Get(const std::string& key) = 0;
    // True when `file` is now stored under `key` with `mtime`.
    virtual bool Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime) = 0;
};

} // namespace Brenvik::Core
