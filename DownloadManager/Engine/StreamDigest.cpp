#include "DownloadManager/Engine/StreamDigest.h"

#include <QFile>

#include <algorithm>
#include <utility>

namespace Brenvik::Util {

namespace {

constexpr qint64 kSeedBlock = 1 << 20;

} // namespace

StreamDigest::StreamDigest(Expected expected)
    : m_expected(std::move(expected)), m_hash(std::make_unique<QCryptographicHash>(m_expected.algorithm))
{}

StreamDigest::~StreamDigest() = default;

void StreamDigest::Restart()
{
    m_hash->reset();
    m_covered = 0;
}

bool StreamDigest::Seed(const QString& path, qint64 bytes, QString* error)
{
    Restart();
    if (bytes <= 0)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    qint64 left = bytes;
    while (left > 0) {
        const QByteArray block = file.read(std::min(left, kSeedBlock));
        if (block.isEmpty()) {
            if (error)
                *error = file.error() == QFileDevice::NoError ? QStringLiteral("the file is shorter than expected")
                                                              : file.errorString();
            Restart();
            return false;
        }
        Add(block);
        left -= block.size();
    }
    return true;
}

void StreamDigest::Add(const QByteArray& chunk)
{
    m_hash->addData(chunk);
    m_covered += chunk.size();
}

QString StreamDigest::ActualHex() const
{
    return QString::fromLatin1(m_hash->result().toHex());
}

bool StreamDigest::Matches() const
{
    return m_hash->result() == m_expected.digest;
}

DownloadReason StreamDigest::Mismatch(const QString& path) const
{
    DownloadReason reason;
    reason.category = DownloadReason::Category::ChecksumMismatch;
    reason.path = path;
    reason.message = QStringLiteral("the %1 digest of the downloaded file is %2, not the expected %3")
                         .arg(m_expected.name, ActualHex(), QString::fromLatin1(m_expected.digest.toHex()));
    return reason;
}

} // namespace Brenvik::Util
