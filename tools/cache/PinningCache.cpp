/*
 * Keeps two maps beside the on-disk cache: Get stores a copy of the lock it hands out until Put or
 * Release erases it, and PreferLocal leaves a path that the key's next Get uses up.
 */
#include "tools/cache/PinningCache.h"

#include "DownloadManager/OnDiskFileCache.h"

#include <QFile>

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace Brenvik::Fetch {

PinningCache::PinningCache(std::shared_ptr<Brenvik::Util::OnDiskFileCache> cache) : m_cache(std::move(cache)) {}

Brenvik::Core::AbstractFileCache::Entry PinningCache::Get(const std::string& key)
{
    Entry entry = m_cache->Get(key);
    const auto local = m_local.find(key);
    if (local != m_local.end()) {
        const QString path = local->second;
        // Erased before the checks, so a rejected file is not offered again; the path is copied
        // first because erasing destroys it.
        m_local.erase(local);
        struct stat info {};
        // lstat does not follow a symbolic link, so a link is rejected.
        const bool usable = ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
                            info.st_mtime > 0;
        std::error_code error;
        // With equal times, 500 cached bytes against 400 local ones mean changed; a failed
        // file_size returns the largest value, which also counts as changed.
        const bool changedHere = usable && entry.mtime == info.st_mtime &&
                                 std::filesystem::file_size(entry.path.native(), error) != std::uintmax_t(info.st_size);
        if (!usable || changedHere)
            return {};
        // The cached copy stays pinned while its entry is this run's to use.
        if (entry.lock)
            m_pins[key] = entry.lock;
        return Entry{Brenvik::ioPath(path.toStdString()), info.st_mtime, entry.lock};
    }
    if (entry.lock)
        m_pins[key] = entry.lock;
    return entry;
}

bool PinningCache::Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime)
{
    m_pins.erase(key);
    // If this fails, the key stays unpinned.
    return m_cache->Put(key, file, mtime);
}

void PinningCache::PreferLocal(const std::string& key, const QString& localFile)
{
    m_local[key] = localFile;
}

void PinningCache::Release(const std::string& key)
{
    m_pins.erase(key);
}

bool PinningCache::Contains(const QString& path) const
{
    return m_cache->Contains(path);
}

} // namespace Brenvik::Fetch
