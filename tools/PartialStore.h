#pragma once

#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace Brenvik::Fetch {

// Where downloads that did not end whole keep their bytes between runs:
// <output dir>/.brenvik-fetch-partial/<hash of the URL>/<file name>, beside a file "validator"
// holding the strong ETag or Last-Modified date those bytes came with. Being in a hidden
// directory, nothing half-done is ever under a final name; a finished file leaves it by a rename.
// Used on the main thread; holds no open files.
class PartialStore {
public:
    struct Slot {
        QString file;      // where the download goes; may not exist yet
        QString validator; // what a range request must be checked against; empty: unchecked
        qint64 size = 0;   // bytes already in `file`
    };

    explicit PartialStore(const QString& outputDir);

    // The file `url` downloads into as `name`. Bytes an earlier run left are continued when their
    // validator guards the range, or when `continueAsked` (-c) takes them as they are. With
    // `continueAsked` and no such bytes, a copy of `existing` (the output file, when it is a
    // regular file) is continued instead; the original stays untouched until the copy is placed.
    // Empty `file` when the slot cannot be made; the download then starts in a directory of its own.
    Slot Prepare(const QUrl& url, const QString& name, bool continueAsked, const QString& existing) const;
    // `url` ended without a whole file: keep what it has with `validator`, or nothing when empty.
    void Keep(const QUrl& url, const QString& validator) const;
    // `url` ended whole, or its bytes are not worth keeping.
    void Drop(const QUrl& url) const;

    QString Root() const { return m_root; }

private:
    QString SlotDir(const QUrl& url) const;
    static QString BytesFile(const QString& dir);

    const QString m_root;
};

} // namespace Brenvik::Fetch
