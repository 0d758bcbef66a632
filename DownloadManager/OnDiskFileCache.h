#pragma once

#include "DownloadManager/Export.h"
#include "host/AbstractFileCache.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace Brenvik::Util {

// A ready file cache for DownloadManager::SetCache: downloaded files on disk, one directory per key,
// shared safely by every process that opens the same root. Layout under the root:
//   <key>/entry.json          names the current version, its file's size and mtime (replaced atomically)
//   <key>/v-XXXXXX/<name>     the file, under the name its download produced
//   <key>/readers/r-XXXXXX    a lock file per handed-out entry (the entry's `lock`)
//   <key>/lock                a lock file held while a Put replaces the entry
//   owners/o-XXXXXX           a QLockFile held by each cache object, and by the lock files it wrote
// Keeping the download's own file name makes a later 304 match it, and the version directory lets
// one atomic rename of entry.json switch file and mtime together, so a crash at any point leaves
// either the old entry or the new one; the next Put of the key clears what the crash left. The lock
// files are QLockFile's, written in its format without its sync to disk; they name their process
// and its owner file, so those of a process that died are taken over, never waited for.
// Below the root nothing is followed through a link: a link or a wrong kind of file where the cache
// expects its own makes the entry damaged, and a damaged entry reads as absent and is replaced by
// the next Put, without anything outside the root being read, served or deleted.
//
// Owned by the host through std::shared_ptr and shared with the manager; one object is used on one
// thread at a time (the manager's). Separate objects, in one process or several, exclude each other
// through the lock files alone.
class BRENVIK_DM_EXPORT OnDiskFileCache : public Brenvik::Core::AbstractFileCache {
public:
    // Points in Put after which a caller (a test) may stop the process to see what a crash leaves.
    enum class Stage {
        Staged,    // the new file is in its version directory; entry.json still names the old one
        Committed, // entry.json names the new version; the old versions are still on disk
    };

    // `root` is made absolute against the working directory; Open creates it.
    explicit OnDiskFileCache(const QString& root);
    ~OnDiskFileCache() override;
    OnDiskFileCache(const OnDiskFileCache&) = delete;
    OnDiskFileCache& operator=(const OnDiskFileCache&) = delete;

    // Creates the root directory (owner only) when missing; false with a reason when it is not usable.
    bool Open(QString* error);

    // An entry only when it can be handed out at once: while another Put replaces it, the key reads
    // as absent and the download simply fetches the whole file. The entry's `lock` keeps any Put of
    // the key out, in this process or another, until the last copy of it goes. The first Get of a
    // key after this object's own Put of it is handed that very file: Put keeps a lock for that Get,
    // so that no other process can replace the file in between.
    Entry Get(const std::string& key) override;
    // Moves `file` into the cache (copies it, then removes it, from another file system). False,
    // with `file` left where it was, when the key is not one of MakeCacheKey's, `mtime` is unknown
    // (0 or the downloader's 0xFFFFFFFF for "no Last-Modified"), the file's name is not a plain one,
    // a handed-out lock of the key is still held, or the disk refuses.
    bool Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime) override;

    // True for a path inside this cache: such a file must be copied out, never moved.
    bool Contains(const QString& path) const;
    QString Root() const { return m_root; }

    void SetStageHook(std::function<void(Stage)> hook) { m_stageHook = std::move(hook); }

private:
    QString KeyDir(const std::string& key) const; // empty for a key this cache does not accept

    QString m_root;
    std::function<void(Stage)> m_stageHook;
    // The last Put's reader lock, kept for the next Get of m_storedKey; a later Put drops it.
    std::string m_storedKey;
    std::shared_ptr<void> m_storedLock;
    // This object's owner file, a QLockFile in <root>/owners that each lock file it writes keeps and
    // names, and the text of those lock files; made by the first Get or Put that needs a lock.
    std::shared_ptr<void> m_owner;
    QByteArray m_ownLockText;
};

} // namespace Brenvik::Util
