/*
 * Passes a finished download to the output directory under the file's own base name, together with
 * whether the cache holds it; an empty filename fails before that.
 */
#include "tools/FilePlacement.h"

#include "tools/OutputDirectory.h"
#include "tools/PinningCache.h"

#include <QFileInfo>

namespace Brenvik::Fetch {

FilePlacement::FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache)
    : m_output(output), m_cache(std::move(cache))
{
}

QString FilePlacement::Place(const QUrl&, const QString& filename, QString* error) const
{
    if (filename.isEmpty()) {
        *error = QStringLiteral("the download produced no file");
        return {};
    }
    // A cached copy stays in the cache.
    const bool inCache = m_cache && m_cache->Contains(filename);
    // Without a cache, inCache is false for every file.
    return m_output.Place(filename, QFileInfo(filename).fileName(), inCache, error);
}

} // namespace Brenvik::Fetch
