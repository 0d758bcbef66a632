#pragma once

#include <QString>
#include <QUrl>

#include <memory>

namespace Brenvik::Fetch {

class OutputDirectory;
class PinningCache;

// Takes a finished download's file into the output directory: a fresh file is moved there, a
// cached copy is copied out (its entry stays pinned by the cache until the run releases it). Used
// on the main thread; the output directory must outlive it.
class FilePlacement {
public:
    // `cache` may be null (no cache).
    FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache);
    virtual ~FilePlacement() = default;

    // The final path, or empty with `error` set. Virtual so that a test can look at the moment of
    // placing.
    virtual QString Place(const QUrl& url, const QString& filename, QString* error) const;

private:
    const OutputDirectory& m_output;
    const std::shared_ptr<PinningCache> m_cache;
};

} // namespace Brenvik::Fetch
