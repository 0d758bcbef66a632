#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <optional>

namespace Brenvik::Fetch {

// An expected digest as --checksum takes it: "ALGORITHM=HEX" with sha256, sha512, sha1 or md5
// (also spelled sha-256 and so on, either case) and as many hex digits as that digest has.
// A plain value.
struct ExpectedChecksum {
    QCryptographicHash::Algorithm algorithm = QCryptographicHash::Sha256;
    QString algorithmName; // "sha256", for messages
    QByteArray digest;     // the raw bytes

    // nullopt and `*error` (one line, when given) for anything else.
    static std::optional<ExpectedChecksum> Parse(const QString& text, QString* error = nullptr);
};

} // namespace Brenvik::Fetch
