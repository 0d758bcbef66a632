#include "tools/FilePlacement.h"

#include "tools/FileCache.h"
#include "tools/OutputDirectory.h"

#include <QFileInfo>

namespace Brenvik::Fetch {

FilePlacement::FilePlacement(const OutputDirectory& output, std::shared_ptr<FileCache> cache)
    : m_output(output), m_cache(std::move(cache))
{
}

QString FilePlacement::Place(const QUrl& url, const QString& filename, QString* error) const
{
    if (filename.isEmpty()) {
        *error = QStringLiteral("the download produced no file");
        return {};
    }
    // A cached copy stays in the cache; the entry is locked meanwhile, so no other run replaces
    // it halfway through the copy.
    const bool inCache = m_cache && m_cache->Contains(filename);
    Brenvik::Core::AbstractFileCache::Entry pin;
    if (inCache)
        pin = m_cache->Get(Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString()));
    return m_output.Place(filename, QFileInfo(filename).fileName(), inCache, error);
}

} // namespace Brenvik::Fetch
