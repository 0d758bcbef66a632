#pragma once

#include "DownloadManager/Export.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <optional>

namespace Brenvik::Util {

// The digest a file must have, read from the text DownloadSettings::expectedDigest and
// ResumableDownloaderOptions::expectedDigest take: "ALGORITHM=HEX" with sha256, sha512, sha1 or md5
// (either case, also spelled sha-256 and so on, spaces around either part ignored) and exactly as
// many hex digits as that digest has. A host that takes such texts from its users checks them with
// Parse before a download does. A plain value; any thread.
struct ExpectedDigest {
    QCryptographicHash::Algorithm algorithm = QCryptographicHash::Sha256;
    QString name;      // "sha256": the one spelling, for messages
    QByteArray digest; // the raw bytes

    // nullopt for anything else, and `*error` (when given) one line that calls the text `what`:
    // "digest", or the word the host's users know it by ("checksum").
    BRENVIK_DM_EXPORT static std::optional<ExpectedDigest> Parse(const QString& text, QString* error = nullptr,
                                                                 const QString& what = QStringLiteral("digest"));
    // "sha256=" and the digest in lower-case hex: the text Parse reads back as this value.
    BRENVIK_DM_EXPORT QString Text() const;
};

} // namespace Brenvik::Util
