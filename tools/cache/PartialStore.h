#pragma once

#include "tools/placement/FileLock.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <vector>

namespace Brenvik::Fetch {

// Where downloads that did not end whole keep their bytes between runs:
// <root>/<run>/<hash of the URL>/<file name>, beside a file "validator" holding the strong ETag or
// Last-Modified date those bytes came with and the whole size they belong to. The root is
// <output dir>/.brenvik-fetch-partial when this user owns it and nobody else can write to it or
// swap it; otherwise a private one below the fallback directory, named by a hash of the output
// directory; otherwise nothing is kept. Being in a hidden directory, nothing half-done is ever
// under a final name; a finished file leaves it by a rename.
// Each run has one directory <run> ("run-" and a random hash) with a lock file that the run holds
// for as long as it lives; its downloads need no lock of their own, and a download's directory
// is made only once its first byte is about to be kept. A run that starts takes over the
// directories of dead runs (their lock held by nobody) with the bytes in them, and leaves those
// of live runs alone, so two runs never continue, truncate or drop the same bytes.
// Used on the main thread (Record excepted); every slot file is opened relative to a directory
// descriptor and never through a symbolic link.
class PartialStore {
public:
    // One download's slot. Shared by the run's state and the downloader's callback (any thread);
    // the mutex guards everything below it. Its store must outlive it.
    class Record {
    public:
        Record(int runFd, const QByteArray& key, bool made, bool stateOnDisk);
        Record(const Record&) = delete;
        Record& operator=(const Record&) = delete;

        // Makes the slot's directory when it is not there yet; false when it cannot be made.
        bool Ensure();
        // Keeps validator and total beside the bytes at once, the directory made first when
        // needed; a validator with control bytes is kept as none.
        void Write(const QString& validator, qint64 total);
        // The values of the last Write; false when there was none.
        bool Last(QString* validator, qint64* total) const;
        // The download ended without a whole file: keep what it has with `validator` and `total`,
        // or nothing when no byte was kept.
        void Keep(const QString& validator, qint64 total);
        // The download ended whole, or its bytes are not worth keeping.
        void Drop();

    private:
        bool EnsureLocked();
        bool WriteState(const QString& validator, qint64 total);
        void RemoveLocked();

        const int m_runFd; // the store's, open for as long as the store lives
        const QByteArray m_key;
        mutable std::mutex m_mutex;
        bool m_made;        // the slot's directory exists
        bool m_stateOnDisk; // a validator file may be in it
        bool m_written = false;
        QString m_validator;
        qint64 m_total = -1;
    };

    struct Slot {
        QString file;      // where the download goes; neither it nor its directory may exist yet
        QString validator; // what a range request must be checked against; empty: unchecked
        qint64 total = -1; // the whole size the bytes belong to; -1: unknown
        qint64 size = 0;   // bytes already in `file`
        bool busy = false; // another live run holds bytes of this URL; `file` is empty
        std::shared_ptr<Record> record; // null when there is no slot
    };

    // `fallbackDir` (such as $XDG_CACHE_HOME) holds the private root used when the output
    // directory's cannot be trusted; empty: none, nothing is kept then.
    explicit PartialStore(const QString& outputDir, const QString& fallbackDir = {});
    // Removes the run's directory, and the root, when nothing waits in them.
    ~PartialStore();
    PartialStore(const PartialStore&) = delete;
    PartialStore& operator=(const PartialStore&) = delete;

    // The file `url` downloads into as `name`. Bytes an earlier run left are continued when their
    // validator guards the range, or when `continueAsked` (-c) takes them as they are. With
    // `continueAsked` and no such bytes, a copy of `existing` (the output file, when it is a
    // regular file) is continued instead; the original stays untouched until the copy is placed.
    // Empty `file` when the slot cannot be made or is busy; the download then starts in a
    // directory of its own. Each URL once per store.
    Slot Prepare(const QUrl& url, const QString& name, bool continueAsked, const QString& existing) const;

    // The root in use; empty before the first Prepare or when none can be used.
    QString Root() const { return m_rootPath; }
    // This run's directory below it; empty before the first Prepare or when there is none.
    QString RunDir() const;

    // One line of validator file: "TOTAL VALIDATOR". False for anything but one short line of
    // printable bytes; an older file holding the validator alone gives a total of -1.
    static bool ParseState(const QByteArray& text, QString* validator, qint64* total);
    // A validator as it may go into a request header: printable bytes only, short.
    static bool IsSafeValidator(const QString& validator);

private:
    // Opens (making it when missing) the root on first use; -1 when none can be used.
    int RootFd() const;
    void ForgetRoot() const;
    // Takes this run's directory on first use: a dead run's, with what it left, else a new one.
    bool OpenRun() const;
    // Looks at the run directories in the root: takes the dead ones, notes the live ones.
    void TakeOverDeadRuns(int rootFd) const;
    bool MakeRun(int rootFd) const;

    const QString m_outputDir;
    const QString m_fallbackDir;
    // All below: chosen on the first Prepare, on the main thread, and fixed after it.
    mutable bool m_rootChosen = false;
    mutable int m_rootFd = -1;
    mutable int m_rootParentFd = -1; // where the root's own name is, to remove it when empty
    mutable QString m_rootName;
    mutable QString m_rootPath;
    mutable bool m_warned = false; // the line saying why the output directory's root is not used
    mutable bool m_runTried = false;
    mutable int m_runFd = -1;
    mutable QString m_runName;
    mutable std::unique_ptr<FileLock> m_runLock; // held for the store's life
    mutable std::vector<int> m_liveRuns;         // other live runs' directories, to tell a busy URL
    mutable QSet<QByteArray> m_left;             // slots dead runs left in this run's directory
};

} // namespace Brenvik::Fetch
