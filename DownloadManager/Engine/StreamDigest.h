#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/ExpectedDigest.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>

namespace Brenvik::Util {

// The digest a download's file must have, and the hash of the bytes handed to that file so far,
// so that the check needs no second read of the file. Owned by one download and used by one thread
// at a time: the one that hands the chunks to the file, in their order.
class StreamDigest {
public:
    // The expectation, as ExpectedDigest reads it from a host's text.
    using Expected = ExpectedDigest;

    explicit StreamDigest(Expected expected);
    ~StreamDigest();
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    const Expected& Expectation() const { return m_expected; }

    // Starts again for a file written from its first byte.
    void Restart();
    // Starts again with the first `bytes` of the file at `path`, read once, for a download that
    // continues after what the file holds. False, and `*error` the system's text, when they cannot
    // be read; the hash then covers nothing.
    bool Seed(const QString& path, qint64 bytes, QString* error = nullptr);
    // The next chunk of the file, right after the bytes covered so far.
    void Add(const QByteArray& chunk);
    // Bytes the hash covers: where the next chunk must begin in the file.
    qint64 Covered() const { return m_covered; }

    // The hex digest of the bytes covered; more chunks may follow.
    QString ActualHex() const;
    // Whether the bytes covered have the expected digest.
    bool Matches() const;
    // For a file that does not match: why, with both digests in the message.
    DownloadReason Mismatch(const QString& path) const;

private:
    Expected m_expected;
    std::unique_ptr<QCryptographicHash> m_hash;
    qint64 m_covered = 0;
};

} // namespace Brenvik::Util
