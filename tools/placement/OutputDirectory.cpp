#include "tools/placement/OutputDirectory.h"

#include "DownloadManager/SafeFileName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <glog/logging.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brenvik::Fetch {

namespace {

constexpr int kMaxNumberedNames = 10000;
constexpr int kMaxNameBytes = 255; // NAME_MAX, in UTF-8 bytes
const QString kFallbackName = QStringLiteral("index.html");

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The modification time of the file open as `fd`, or named `path` when `fd` is -1; the access
// time stays. Only warns: the file is worth placing without it.
void SetModificationTime(int fd, const QString& path, std::time_t mtime)
{
    if (mtime <= 0)
        return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
    const int done = fd >= 0 ? ::futimens(fd, times)
                             : ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
    if (done != 0)
        LOG(WARNING) << "Cannot set the modification time of " << path.toStdString() << ": " << std::strerror(errno);
}

// Where the extension starts, or -1: ".tar.gz" stays whole, a leading dot is part of the name.
int ExtensionStart(const QString& name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return -1;
    const int tar = dot - 4;
    if (tar > 0 && name.mid(tar, 4).compare(QLatin1String(".tar"), Qt::CaseInsensitive) == 0)
        return tar;
    return dot;
}

// Copies the whole of `in` into the empty `out` inside the kernel: shared blocks (reflink) where the
// file system has them, else copy_file_range. Unsupported means nothing was written and the caller
// should copy by hand; Failed leaves errno set.
enum class KernelCopy { Done, Unsupported, Failed };

KernelCopy CopyInKernel(int in, int out)
{
    if (::ioctl(out, FICLONE, in) == 0)
        return KernelCopy::Done;
    bool wroteAny = false;
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(1) << 30, 0);
        if (copied == 0)
            return KernelCopy::Done;
        if (copied > 0) {
            wroteAny = true;
            continue;
        }
        if (errno == EINTR)
            continue;
        const bool unsupported =
            errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM;
        return unsupported && !wroteAny ? KernelCopy::Unsupported : KernelCopy::Failed;
    }
}

// The longest prefix of `text` that fits in `budget` bytes of UTF-8, never half a surrogate pair.
QString Utf8Prefix(QString text, int budget)
{
    while (!text.isEmpty() && text.toUtf8().size() > budget)
        text.chop(text.size() >= 2 && text.at(text.size() - 1).isLowSurrogate() ? 2 : 1);
    return text;
}

} // namespace

OutputDirectory::OutputDirectory(const QString& path, bool overwrite)
    : m_path(QDir::cleanPath(path)), m_overwrite(overwrite)
{
    // umask can only be read by setting it; this runs on the main thread before any other starts.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    m_fileMode = 0666 & ~static_cast<unsigned>(mask);
}

bool OutputDirectory::Prepare(QString* error) const
{
    QFileInfo info(m_path);
    if (info.exists() && !info.isDir()) {
        *error = QStringLiteral("output directory %1 is not a directory").arg(m_path);
        return false;
    }
    if (!info.exists() && !QDir().mkpath(m_path)) {
        *error = QStringLiteral("cannot create the output directory %1").arg(m_path);
        return false;
    }
    QTemporaryFile probe(m_path + QStringLiteral("/.brenvik-fetch-probe-XXXXXX"));
    if (!probe.open()) {
        *error = QStringLiteral("cannot write to the output directory %1: %2").arg(m_path, probe.errorString());
        return false;
    }
    return true;
}

QString OutputDirectory::FileName(const QString& name)
{
    const QString safe = Brenvik::Util::SafeFileName(name);
    return safe.isEmpty() ? kFallbackName : safe;
}

QString OutputDirectory::NumberedName(const QString& name, int n)
{
    const int start = ExtensionStart(name);
    const QString suffix = QStringLiteral(" (%1)").arg(n);
    QString base = start < 0 ? name : name.left(start);
    QString extension = start < 0 ? QString() : name.mid(start);
    const int extraBytes = suffix.toUtf8().size();
    if (extension.toUtf8().size() + extraBytes >= kMaxNameBytes / 2) {
        base = name;
        extension.clear();
    }
    base = Utf8Prefix(base, kMaxNameBytes - extraBytes - extension.toUtf8().size());
    return base + suffix + extension;
}

bool OutputDirectory::RenameNoReplace(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    // File systems without RENAME_NOREPLACE: a hard link fails just as atomically on an existing name.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return true;
    }
    return false;
}

QString OutputDirectory::MoveIntoPlace(const QString& from, const QString& name, bool crossDeviceIsError,
                                       QString* error) const
{
    const QString first = m_path + QLatin1Char('/') + name;
    // rename(2) replaces a file atomically and replaces a symbolic link itself, never its target.
    if (m_overwrite && !QFileInfo(first).isDir()) {
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(first).constData()) == 0)
            return first;
    } else {
        for (int n = 0; n < kMaxNumberedNames; ++n) {
            const QString candidate = n == 0 ? first : m_path + QLatin1Char('/') + NumberedName(name, n);
            if (RenameNoReplace(from, candidate))
                return candidate;
            if (errno != EEXIST && errno != ENOTEMPTY)
                break;
        }
        if (errno == EEXIST || errno == ENOTEMPTY) {
            *error = QStringLiteral("no free name for %1 in %2").arg(name, m_path);
            return {};
        }
    }
    if (errno == EXDEV && !crossDeviceIsError) {
        error->clear();
        return {};
    }
    *error = QStringLiteral("cannot place %1 in %2: %3").arg(name, m_path, ErrnoText(errno));
    return {};
}

QString OutputDirectory::CopyToTemporary(const QString& source, const QString& name, std::time_t mtime,
                                         QString* error) const
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(source, input.errorString());
        return {};
    }
    // Hidden and unmistakable, in the directory itself so that the final rename stays atomic.
    const QString suffix = QStringLiteral(".part-XXXXXX");
    QTemporaryFile output(m_path + QStringLiteral("/.") + Utf8Prefix(name, kMaxNameBytes - 1 - suffix.size()) + suffix);
    if (!output.open()) {
        *error = QStringLiteral("cannot write %1: %2").arg(m_path, output.errorString());
        return {};
    }
    // A cached file is copied out on every run that uses it: keep the bytes out of user space.
    switch (CopyInKernel(input.handle(), output.handle())) {
    case KernelCopy::Done: break;
    case KernelCopy::Failed:
        *error = QStringLiteral("cannot copy %1 to %2: %3").arg(source, m_path, ErrnoText(errno));
        return {};
    case KernelCopy::Unsupported: {
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        for (;;) {
            const qint64 got = input.read(buffer.data(), buffer.size());
            if (got < 0) {
                *error = QStringLiteral("cannot read %1: %2").arg(source, input.errorString());
                return {};
            }
            if (got == 0)
                break;
            // Straight to the descriptor: Qt's buffered write loses the system's reason for a full disk.
            for (qint64 done = 0; done < got;) {
                const ssize_t put = ::write(output.handle(), buffer.constData() + done, std::size_t(got - done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0) {
                    *error = QStringLiteral("cannot write %1: %2").arg(output.fileName(), ErrnoText(put < 0 ? errno : ENOSPC));
                    return {};
                }
                done += put;
            }
        }
        break;
    }
    }
    if (::fchmod(output.handle(), m_fileMode) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(output.fileName(), ErrnoText(errno));
        return {};
    }
    // Named in a warning by the name it is placed under, the one the user knows.
    SetModificationTime(output.handle(), m_path + QLatin1Char('/') + name, mtime);
    output.setAutoRemove(false);
    return output.fileName();
}

QString OutputDirectory::Place(const QString& source, const QString& name, bool keepSource, QString* error,
                               std::time_t mtime) const
{
    error->clear();
    const QString safe = FileName(name);
    if (!keepSource) {
        // The file is the download's own until it is moved; the rename keeps the time.
        SetModificationTime(-1, source, mtime);
        const QString placed = MoveIntoPlace(source, safe, false, error);
        if (!placed.isEmpty() || !error->isEmpty())
            return placed;
        // Another file system: copy next to the target first, then rename as before.
    }
    const QString temporary = CopyToTemporary(source, safe, mtime, error);
    if (temporary.isEmpty())
        return {};
    const QString placed = MoveIntoPlace(temporary, safe, true, error);
    if (placed.isEmpty()) {
        QFile::remove(temporary);
        return {};
    }
    if (!keepSource)
        QFile::remove(source);
    return placed;
}

} // namespace Brenvik::Fetch
