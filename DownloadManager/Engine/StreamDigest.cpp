#include "DownloadManager/Engine/StreamDigest.h"

#include <QFile>

#include <algorithm>
#include <utility>

namespace Brenvik::Util {

namespace {

struct Known {
    const char* name;
    QCryptographicHash::Algorithm algorithm;
    int bytes;
};

constexpr Known kKnown[] = {
    {"sha256", QCryptographicHash::Sha256, 32},
    {"sha512", QCryptographicHash::Sha512, 64},
    {"sha1", QCryptographicHash::Sha1, 20},
    {"md5", QCryptographicHash::Md5, 16},
};

constexpr qint64 kSeedBlock = 1 << 20;

std::optional<StreamDigest::Expected> Refuse(QString* error, const QString& why)
{
    if (error)
        *error = why;
    return std::nullopt;
}

bool IsHex(const QString& text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    });
}

} // namespace

std::optional<StreamDigest::Expected> StreamDigest::Parse(const QString& text, QString* error)
{
    const int equals = text.indexOf(QLatin1Char('='));
    if (equals <= 0)
        return Refuse(error, QStringLiteral("a digest is ALGORITHM=HEX, for instance sha256=..."));
    const QString name = text.left(equals).trimmed().toLower().remove(QLatin1Char('-'));
    const QString hex = text.mid(equals + 1).trimmed();
    for (const Known& known : kKnown) {
        if (name != QLatin1String(known.name))
            continue;
        if (hex.size() != known.bytes * 2)
            return Refuse(error, QStringLiteral("a %1 digest has %2 hex digits, not %3")
                                     .arg(QLatin1String(known.name))
                                     .arg(known.bytes * 2)
                                     .arg(hex.size()));
        if (!IsHex(hex))
            return Refuse(error, QStringLiteral("the %1 digest holds a character that is not a hex digit")
                                     .arg(QLatin1String(known.name)));
        return Expected{known.algorithm, QLatin1String(known.name), QByteArray::fromHex(hex.toLatin1())};
    }
    // Only the start of what was given: it may be long, or hold what a log should not.
    return Refuse(error, QStringLiteral("unknown digest algorithm '%1' (sha256, sha512, sha1 or md5)")
                             .arg(text.left(std::min(equals, 20))));
}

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
