#pragma once

#include "host/AbstractFileCache.h"

#include <QString>

#include <map>
#include <memory>
#include <string>

namespace Brenvik::Util {
class OnDiskFileCache;
}

namespace Brenvik::Fetch {

// The cache as the manager sees it: forwards to the library's OnDiskFileCache and keeps a copy of
// the lock of every entry handed out, so that the entry stays pinned from the start of its download
// until the program has placed its copy. The manager lets go of its own lock when the task ends,
// just before DownloadComplete; without this another run could replace the entry before the
// program copied it out. Owned by the program through std::shared_ptr and shared with the manager;
// used on the manager's thread only, but for Contains, which reads only the root fixed when the
// cache was made and may be asked from the thread that places files.
class PinningCache : public Brenvik::Core::AbstractFileCache {
public:
    explicit PinningCache(std::shared_ptr<Brenvik::Util::OnDiskFileCache> cache);

    // The entry, pinned until Release(key) or a Put of the key.
    Entry Get(const std::string& key) override;
    // Lets go of the key's pin first: the store needs the entry to itself. The manager then asks for
    // the new entry, which pins it again.
    bool Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime) override;

    // -N: the next Get of `key` offers `localFile` (the file already in the output directory) as
    // the entry, so that the server is asked whether it changed since that file's own time; the
    // cache stays a source of bytes only. Not offered when it is no regular file, has no time, or
    // has the time of the key's cached copy but another size (changed here since): then the
    // whole file is fetched.
    void PreferLocal(const std::string& key, const QString& localFile);

    // The program is done with the key's entry.
    void Release(const std::string& key);
    bool IsPinned(const std::string& key) const { return m_pins.count(key) != 0; }
    // True for a path inside the cache: such a file must be copied out, never moved.
    bool Contains(const QString& path) const;

private:
    const std::shared_ptr<Brenvik::Util::OnDiskFileCache> m_cache;
    std::map<std::string, std::shared_ptr<void>> m_pins; // key -> a copy of its entry's lock
    std::map<std::string, QString> m_local;              // key -> the -N file for its next Get
};

} // namespace Brenvik::Fetch
