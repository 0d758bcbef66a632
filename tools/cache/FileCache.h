#pragma once

#include "host/AbstractFileCache.h"

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace Brenvik::Fetch {

// The program's on-disk cache. Layout under the root, one directory per key:
//   <key>/entry.json        names the current version and holds its mtime (replaced atomically)
//   <key>/<version>/<name>  the file, under the name its download produced
//   <key>/lock              flock(2) target: a shared lock per handed-out entry, an exclusive one
//                           while Put replaces the entry
// Keeping the download's own file name makes a later 304 match it, and the version directory lets
// one atomic rename of entry.json switch file and mtime together, so a crash at any point leaves
// either the old entry or the new one. Locks are flock locks, so they hold between processes too.
// Owned by the program through std::shared_ptr, shared with the download manager; used on the
// manager's thread only.
class FileCache : public Brenvik::Core::AbstractFileCache {
public:
    // Points in Put after which a test may stop the process to see what a crash there leaves.
    enum class Stage {
        Staged,    // the new file is in its version directory; entry.json still names the old one
        Committed, // entry.json names the new version; the old versions are still on disk
    };

    explicit FileCache(const QString& root);

    // Creates the root directory (0700) when missing; false with a reason when it is not usable.
    bool Open(QString* error);

    // An entry only when a lock could be taken at once: while another Put replaces it, the key
    // reads as absent and the download simply fetches the whole file. The first Get of a key after
    // this object's own Put of it finds the entry: Put keeps a shared lock for that Get, so that
    // no other process can replace the file in between.
    Entry Get(const std::string& key) override;
    // Moves `file` into the cache. False, with `file` left where it was, when the key is not one of
    // MakeCacheKey's, `mtime` is unknown (0 or the downloader's 0xFFFFFFFF for "no Last-Modified"),
    // any handed-out lock of the key is still held, or the disk refuses. True keeps a shared lock
    // on the new entry until this object's next Get of the key (which takes it) or next Put.
    bool Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime) override;

    // True for a path inside this cache: such a file must be copied out, never moved.
    bool Contains(const QString& path) const;
    QString Root() const { return m_root; }

    void SetStageHook(std::function<void(Stage)> hook) { m_stageHook = std::move(hook); }

private:
    QString KeyDir(const std::string& key) const; // empty for a key this cache does not accept

    QString m_root;
    std::function<void(Stage)> m_stageHook;
    // The last Put's lock, turned shared and kept for the next Get of m_storedKey; a later Put
    // drops it.
    std::string m_storedKey;
    std::shared_ptr<void> m_storedLock;
};

} // namespace Brenvik::Fetch
