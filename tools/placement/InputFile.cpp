/*
 * Loads a whole regular file into memory under a size limit. The descriptor is opened first and
 * then judged by its own metadata, so the type and size checked belong to the very file that is
 * read, even if the path is renamed meanwhile.
 */
#include "tools/placement/InputFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brenvik::Fetch {

namespace {

// Words the refusal in Read; the last return covers whatever type no test matched.
QString Kind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

} // namespace

// `maxBytes` + 1 must fit in an int, as buffer sizes are cast to one. `error` is left untouched on
// success.
bool InputFile::Read(const QString& path, qint64 maxBytes, QByteArray* bytes, QString* error)
{
    bytes->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat info {};
    bool ok = false;
    if (::fstat(fd, &info) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        *error = QStringLiteral("it is %1, not a regular file").arg(Kind(info.st_mode));
    } else if (info.st_size > maxBytes) {
        *error = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
    } else {
        // Bounded again while reading: the file may grow meanwhile.
        bytes->resize(static_cast<int>(info.st_size) + 1);
        // The spare byte lets an unchanged file reach end of file without a resize; a file
        // reporting size 0 still gets a one-byte read.
        qint64 got = 0;
        ok = true;
        while (got < bytes->size()) {
            const ssize_t n = ::read(fd, bytes->data() + got, static_cast<size_t>(bytes->size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                *error = QString::fromLocal8Bit(std::strerror(errno));
                ok = false;
                break;
            }
            if (n == 0)
                break;
            got += n;
            if (got > maxBytes) {
                *error = QStringLiteral("it is larger than %1 bytes").arg(maxBytes);
                ok = false;
                break;
            }
            // Still room to grow, since `got` is at most `maxBytes` here. With a limit of 100 and
            // a 40-byte file that keeps growing, the buffer goes 41, 82, 101, and a 101st byte is
            // refused.
            if (got == bytes->size())
                bytes->resize(static_cast<int>(qMin<qint64>(maxBytes + 1, 2 * got)));
        }
        bytes->resize(static_cast<int>(got));
    }
    ::close(fd);
    // A failed read hands back no partial content.
    if (!ok)
        bytes->clear();
    return ok;
}

} // namespace Brenvik::Fetch
