#pragma once

#include <QString>
#include <QUrl>

#include <ctime>
#include <memory>

namespace Brenvik::Fetch {

class OutputDirectory;
class PinningCache;

// Takes a finished download's file into the output directory: a fresh file is moved there, a
// cached copy is copied out (its entry stays pinned by the cache until the run releases it). Or,
// for -O -, copies it to standard output and places nothing. Holds no state of its own: a run
// places from its file worker's thread, one file at a time, and streams from the main thread; the
// output directory must outlive it.
class FilePlacement {
public:
    // Where a run's files go: the download's own name in the output directory, `fixedName` there
    // instead, or standard output.
    struct Target {
        QString fixedName;
        bool toStdout = false;
        // An existing device or FIFO named by -O: written into in place, as standard output is,
        // never renamed over.
        QString stream;
    };

    // `cache` may be null (no cache).
    FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache);
    FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache, Target target);
    virtual ~FilePlacement() = default;

    // The final path ("-" for standard output), or empty with `error` set. A placed file gets
    // `mtime` (when positive) as its modification time before it appears under its name, which is
    // `serverName` when that is given and no fixed name is, else the file's own. Virtual so that a
    // test can look at the moment of placing.
    virtual QString Place(const QUrl& url, const QString& filename, std::time_t mtime, QString* error,
                          const QString& serverName = {}) const;

    // The file already in the output directory under the name `filename` would be placed as, when
    // it is a regular file of the same size as `filename` with modification time `mtime`: a copy
    // that placing again would only repeat. Empty otherwise, and always for standard output.
    QString CurrentCopy(const QString& filename, std::time_t mtime) const;

    // Whether finished files go into a stream (standard output, a device, a FIFO), not a file.
    bool Streams() const { return m_target.toStdout || !m_target.stream.isEmpty(); }

private:
    // Into standard output when `target` is empty, else into that device or FIFO.
    bool CopyToStream(const QString& filename, bool keepSource, const QString& target, QString* error) const;

    const OutputDirectory& m_output;
    const std::shared_ptr<PinningCache> m_cache;
    const Target m_target;
};

} // namespace Brenvik::Fetch
