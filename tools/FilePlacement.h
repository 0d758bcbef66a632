#pragma once

#include <QString>
#include <QUrl>

#include <memory>

namespace Brenvik::Fetch {

class FileCache;
class OutputDirectory;

// Takes a finished download's file into the output directory: a fresh file is moved there, a
// cached copy is copied out while its cache entry is pinned. Used on the main thread; the output
// directory must outlive it.
class FilePlacement {
public:
    // `cache` may be null (no cache).
    FilePlacement(const OutputDirectory& output, std::shared_ptr<FileCache> cache);

    // The final path, or empty with `error` set.
    QString Place(const QUrl& url, const QString& filename, QString* error) const;

private:
    const OutputDirectory& m_output;
    const std::shared_ptr<FileCache> m_cache;
};

} // namespace Brenvik::Fetch
