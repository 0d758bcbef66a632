#pragma once

#include "tools/placement/FileLock.h"

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <memory>

namespace Brenvik::Fetch {

// Where downloads that did not end whole keep their bytes between runs:
// <output dir>/.brenvik-fetch-partial/<hash of the URL>/<file name>, beside a file "validator"
// holding the strong ETag or Last-Modified date those bytes came with. Being in a hidden
// directory, nothing half-done is ever under a final name; a finished file leaves it by a rename.
// A lock file in each slot, held by the run using it, keeps two runs on the same output directory
// and URL from continuing, truncating or dropping the same bytes; a killed run's lock goes with
// it, so its bytes stay for the next run. Used on the main thread; holds no open files itself.
class PartialStore {
public:
    struct Slot {
        QString file;      // where the download goes; may not exist yet
        QString validator; // what a range request must be checked against; empty: unchecked
        qint64 size = 0;   // bytes already in `file`
        bool busy = false; // another live run holds the slot; `file` is empty
        // Held while the download uses the slot: until its end is kept or dropped, and its
        // downloader is gone. Null when there is no slot.
        std::unique_ptr<FileLock> lock;
    };

    explicit PartialStore(const QString& outputDir);

    // The file `url` downloads into as `name`. Bytes an earlier run left are continued when their
    // validator guards the range, or when `continueAsked` (-c) takes them as they are. With
    // `continueAsked` and no such bytes, a copy of `existing` (the output file, when it is a
    // regular file) is continued instead; the original stays untouched until the copy is placed.
    // Empty `file` when the slot cannot be made or is busy; the download then starts in a
    // directory of its own.
    Slot Prepare(const QUrl& url, const QString& name, bool continueAsked, const QString& existing) const;
    // Only while holding the slot's lock:
    // `url` ended without a whole file: keep what it has with `validator`, or nothing when empty.
    void Keep(const QUrl& url, const QString& validator) const;
    // `url` ended whole, or its bytes are not worth keeping.
    void Drop(const QUrl& url) const;

    QString Root() const { return m_root; }

private:
    QString SlotDir(const QUrl& url) const;
    static QString BytesFile(const QString& dir);
    // Empties `dir` but for its lock file.
    static void Clear(const QString& dir);

    const QString m_root;
};

} // namespace Brenvik::Fetch
