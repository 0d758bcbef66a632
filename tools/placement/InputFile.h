#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace Brenvik::Fetch {

// Reads a file the user named (a CA bundle, say) without trusting what it is: opened without
// blocking, so a FIFO cannot hang the run; only a regular file is read; at most a bounded number
// of bytes, so /dev/zero or a huge file cannot exhaust memory. Stateless; any thread.
class InputFile {
public:
    // Far more than a system's whole CA bundle (a few hundred KiB).
    static constexpr qint64 kMaxCertificateBytes = qint64(16) << 20;

    // False with `error` ("... is a FIFO", "... is larger than N bytes", the system's reason).
    static bool Read(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* error);
};

} // namespace Brenvik::Fetch
