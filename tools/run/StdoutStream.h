#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace Brenvik::Fetch {

// Follows the file a download grows and writes its bytes to a stream (standard output) as they
// arrive, each once and in order. A download that starts its file again (a retry the server could
// not continue) is followed on once the file holds the bytes written already and starts with the
// same ones; other bytes there mean the file changed, and the stream stops with that reason. Used
// on the main thread only; the file is written by the download's own threads and only read here.
class StdoutStream {
public:
    explicit StdoutStream(std::FILE* out = stdout);

    // Writes what `path` holds beyond the bytes written so far. False, with `*error`, when the file
    // no longer starts with those bytes or the stream cannot be written; nothing more is written.
    bool Follow(const QString& path, QString* error);
    // The download may have started its file again: the next Follow checks the bytes first.
    void CheckAgain() { m_checkPrefix = true; }
    // The whole file, once complete: checked when it may have started again, then the rest.
    bool Finish(const QString& path, QString* error);

    qint64 Written() const { return m_written; }
    // The last failure was a file that no longer starts with the bytes written.
    bool Changed() const { return m_changed; }

private:
    bool PrefixMatches(const QString& path, QString* error);
    // The bytes just before the stream's end are still the ones written: a file replaced between
    // two looks shows there first.
    bool TailMatches(QFile& file, QString* error);

    std::FILE* const m_out;
    QCryptographicHash m_hash{QCryptographicHash::Sha256}; // of every byte written
    QByteArray m_tail;                                     // the last bytes written, kTailBytes at most
    qint64 m_written = 0;
    bool m_checkPrefix = false;
    bool m_failed = false;
    bool m_changed = false;
};

} // namespace Brenvik::Fetch
