/*
 * Copies a growing file to a stdio stream piece by piece, opening it by path anew at each look.
 * Before new bytes go out, the last ones written are compared with the file, and after a sign of a
 * restart so is the whole written prefix, by hash. The count, the running hash and the tail
 * advance together once a chunk has been written, so they describe the same bytes. A failed check
 * or write in Follow is remembered and ends the stream, while Finish repeats Follow until the file
 * is used up or a round writes nothing.
 */
#include "tools/run/StdoutStream.h"

#include <QFile>

#include <algorithm>

namespace Brenvik::Fetch {

namespace {

constexpr qint64 kChunk = 1 << 16;
// One call writes at most this much, so that the event loop keeps turning for a fast download.
constexpr qint64 kMostPerFollow = 8 << 20;
constexpr int kTailBytes = 64 << 10;

QString ChangedText(qint64 written)
{
    return QStringLiteral("the file changed on the server after %1 bytes had gone to standard output").arg(written);
}

} // namespace

StdoutStream::StdoutStream(std::FILE* out) : m_out(out) {}

// Hashes the first m_written bytes afresh and compares the result with the running hash. This
// reads the whole prefix, so Follow asks for it only while m_checkPrefix is set.
bool StdoutStream::PrefixMatches(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    char buffer[kChunk];
    qint64 left = m_written;
    while (left > 0) {
        const qint64 got = file.read(buffer, std::min(left, kChunk));
        if (got <= 0)
            break;
        // fromRawData does not copy, so the hash has to take the bytes in before the next read
        // reuses the buffer.
        hash.addData(QByteArray::fromRawData(buffer, int(got)));
        left -= got;
    }
    // A file that ends early leaves `left` above zero and counts as changed too.
    if (left > 0 || hash.result() != m_hash.result()) {
        m_changed = true;
        *error = ChangedText(m_written);
        return false;
    }
    return true;
}

bool StdoutStream::TailMatches(QFile& file, QString* error)
{
    if (m_tail.isEmpty())
        return true;
    if (!file.seek(m_written - m_tail.size()) || file.read(m_tail.size()) != m_tail) {
        m_changed = true;
        *error = ChangedText(m_written);
        return false;
    }
    return true;
}

bool StdoutStream::Follow(const QString& path, QString* error)
{
    if (m_failed)
        return false;
    QFile file(path);
    // Not there yet, or not yet back to where the stream is: nothing to write for now.
    if (!file.open(QIODevice::ReadOnly) || file.size() < m_written) {
        // A file shorter than the stream must have started again, so once it has grown back its
        // whole prefix has to be checked.
        if (file.isOpen())
            m_checkPrefix = true;
        return true;
    }
    // The tail costs one short read and runs every time; the full hash runs only if the tail
    // matched.
    if (!TailMatches(file, error) || (m_checkPrefix && m_written > 0 && !PrefixMatches(path, error))) {
        m_failed = true;
        return false;
    }
    m_checkPrefix = false;
    if (!file.seek(m_written)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        m_failed = true;
        return false;
    }
    char buffer[kChunk];
    qint64 budget = kMostPerFollow;
    while (budget > 0) {
        const qint64 got = file.read(buffer, std::min(budget, kChunk));
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            m_failed = true;
            return false;
        }
        if (got == 0)
            break;
        // Count, hash and tail change only after a complete write. A short write leaves the
        // stream's end unknown, so the stream stops for good.
        if (std::fwrite(buffer, 1, size_t(got), m_out) != size_t(got)) {
            *error = QStringLiteral("cannot write to standard output");
            m_failed = true;
            return false;
        }
        m_hash.addData(QByteArray::fromRawData(buffer, int(got)));
        m_tail.append(buffer, int(got));
        if (m_tail.size() > kTailBytes)
            m_tail.remove(0, m_tail.size() - kTailBytes);
        m_written += got;
        budget -= got;
    }
    if (std::fflush(m_out) != 0) {
        *error = QStringLiteral("cannot write to standard output");
        m_failed = true;
        return false;
    }
    return true;
}

bool StdoutStream::Finish(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    if (file.size() < m_written) {
        m_changed = true;
        *error = ChangedText(m_written);
        return false;
    }
    for (;;) {
        const qint64 before = m_written;
        if (!Follow(path, error))
            return false;
        // One Follow moves at most 8 MiB: 20 MiB still to go take rounds of 8, 8 and 4. The first
        // test ends the loop when a round writes nothing.
        if (m_written == before || m_written >= file.size())
            return true;
    }
}

} // namespace Brenvik::Fetch
