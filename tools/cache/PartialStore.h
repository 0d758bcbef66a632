#pragma once

#include "tools/placement/FileLock.h"

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <memory>
#include <mutex>

namespace Brenvik::Fetch {

// Where downloads that did not end whole keep their bytes between runs:
// <root>/<hash of the URL>/<file name>, beside a file "validator" holding the strong ETag or
// Last-Modified date those bytes came with and the whole size they belong to. The root is
// <output dir>/.brenvik-fetch-partial when this user owns it and nobody else can write to it or
// swap it; otherwise a private one below the fallback directory, named by a hash of the output
// directory; otherwise nothing is kept. Being in a hidden directory, nothing half-done is ever
// under a final name; a finished file leaves it by a rename.
// A lock file in each slot, held by the run using it, keeps two runs on the same output directory
// and URL from continuing, truncating or dropping the same bytes; a killed run's lock goes with
// it, so its bytes stay for the next run. Used on the main thread (Record excepted); every slot
// file is opened relative to a directory descriptor and never through a symbolic link.
class PartialStore {
public:
    // What the bytes of one slot belong to, written as soon as the downloader knows it. Shared by
    // the run's state and the downloader's callback (any thread); the mutex guards the last values.
    class Record {
    public:
        explicit Record(int slotFd) : m_slotFd(slotFd) {}
        ~Record();
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;

        // Writes them beside the bytes at once; a validator with control bytes is kept as none.
        void Write(const QString& validator, qint64 total);
        // The values of the last Write; false when there was none.
        bool Last(QString* validator, qint64* total) const;

    private:
        const int m_slotFd;
        mutable std::mutex m_mutex;
        bool m_written = false;
        QString m_validator;
        qint64 m_total = -1;
    };

    struct Slot {
        QString file;      // where the download goes; may not exist yet
        QString validator; // what a range request must be checked against; empty: unchecked
        qint64 total = -1; // the whole size the bytes belong to; -1: unknown
        qint64 size = 0;   // bytes already in `file`
        bool busy = false; // another live run holds the slot; `file` is empty
        // Held while the download uses the slot: until its end is kept or dropped, and its
        // downloader is gone. Null when there is no slot.
        std::unique_ptr<FileLock> lock;
        std::shared_ptr<Record> record; // null when there is no slot
    };

    // `fallbackDir` (such as $XDG_CACHE_HOME) holds the private root used when the output
    // directory's cannot be trusted; empty: none, nothing is kept then.
    explicit PartialStore(const QString& outputDir, const QString& fallbackDir = {});
    ~PartialStore();
    PartialStore(const PartialStore&) = delete;
    PartialStore& operator=(const PartialStore&) = delete;

    // The file `url` downloads into as `name`. Bytes an earlier run left are continued when their
    // validator guards the range, or when `continueAsked` (-c) takes them as they are. With
    // `continueAsked` and no such bytes, a copy of `existing` (the output file, when it is a
    // regular file) is continued instead; the original stays untouched until the copy is placed.
    // Empty `file` when the slot cannot be made or is busy; the download then starts in a
    // directory of its own.
    Slot Prepare(const QUrl& url, const QString& name, bool continueAsked, const QString& existing) const;
    // Only while holding the slot's lock:
    // `url` ended without a whole file: keep what it has with `validator` and `total`, or nothing
    // when the validator is empty.
    void Keep(const QUrl& url, const QString& validator, qint64 total) const;
    // `url` ended whole, or its bytes are not worth keeping.
    void Drop(const QUrl& url) const;

    // The root in use; empty before the first Prepare or when none can be used.
    QString Root() const { return m_rootPath; }

    // One line of validator file: "TOTAL VALIDATOR". False for anything but one short line of
    // printable bytes; an older file holding the validator alone gives a total of -1.
    static bool ParseState(const QByteArray& text, QString* validator, qint64* total);
    // A validator as it may go into a request header: printable bytes only, short.
    static bool IsSafeValidator(const QString& validator);

private:
    // Opens (making it when missing) the root on first use; -1 when none can be used.
    int RootFd() const;
    // Closes the root after it was removed, so that the next use makes it again.
    void ForgetRoot() const;
    QString SlotKey(const QUrl& url) const;

    const QString m_outputDir;
    const QString m_fallbackDir;
    // Chosen once, on the main thread.
    mutable bool m_rootChosen = false;
    mutable int m_rootFd = -1;
    mutable int m_rootParentFd = -1; // where the root's own name is, to remove it when empty
    mutable QString m_rootName;
    mutable QString m_rootPath;
    mutable bool m_warned = false; // the line saying why the output directory's root is not used
};

} // namespace Brenvik::Fetch
