#include "tools/cache/PinningCache.h"

#include "tools/cache/FileCache.h"

namespace Brenvik::Fetch {

PinningCache::PinningCache(std::shared_ptr<FileCache> cache) : m_cache(std::move(cache)) {}

Brenvik::Core::AbstractFileCache::Entry PinningCache::Get(const std::string& key)
{
    Entry entry = m_cache->Get(key);
    if (entry.lock)
        m_pins[key] = entry.lock;
    return entry;
}

bool PinningCache::Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime)
{
    m_pins.erase(key);
    return m_cache->Put(key, file, mtime);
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
