/*
 * Delivers a downloaded file to its destination: standard output, a device or FIFO, or a named
 * file in the output directory. Place picks the destination from the target given at construction;
 * streams are copied here, while files are handed to OutputDirectory. A source that the cache
 * contains is marked to be kept, and a streamed one outside it is removed after a complete copy.
 * CurrentCopy answers separately whether the directory already holds a matching file, and changes
 * nothing.
 */
#include "tools/placement/FilePlacement.h"

#include "tools/placement/OutputDirectory.h"
#include "tools/cache/PinningCache.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brenvik::Fetch {

FilePlacement::FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache)
    : FilePlacement(output, std::move(cache), Target())
{}

FilePlacement::FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache, Target target)
    : m_output(output), m_cache(std::move(cache)), m_target(std::move(target))
{}

QString FilePlacement::Place(const QUrl&, const QString& filename, std::time_t mtime, QString* error,
                             const QString& serverName) const
{
    if (filename.isEmpty()) {
        *error = QStringLiteral("the download produced no file");
        return {};
    }
    // A cached copy stays in the cache.
    const bool inCache = m_cache && m_cache->Contains(filename);
    // Standard output takes precedence over a named stream, and both over a file. An empty return
    // tells the caller that the copy failed.
    if (m_target.toStdout)
        return CopyToStream(filename, inCache, {}, error) ? QStringLiteral("-") : QString();
    if (!m_target.stream.isEmpty())
        return CopyToStream(filename, inCache, m_target.stream, error) ? m_target.stream : QString();
    // A fixed name wins over the server's, and the download's own base name is the last resort.
    const QString name = !m_target.fixedName.isEmpty() ? m_target.fixedName
                         : !serverName.isEmpty()      ? serverName
                                                      : QFileInfo(filename).fileName();
    return m_output.Place(filename, name, inCache, error, mtime);
}

QString FilePlacement::CurrentCopy(const QString& filename, std::time_t mtime) const
{
    // A stream leaves no copy to compare, and without a positive time there is nothing to match.
    if (Streams() || mtime <= 0)
        return {};
    const QString name =
        OutputDirectory::FileName(m_target.fixedName.isEmpty() ? QFileInfo(filename).fileName() : m_target.fixedName);
    const QFileInfo existing(m_output.Path() + QLatin1Char('/') + name);
    const QFileInfo source(filename);
    // Size and modification time in whole seconds must both agree; contents are not compared. A
    // symlink never counts as current, even when it leads to a matching file.
    if (!existing.isFile() || existing.isSymLink() || !source.isFile() || existing.size() != source.size() ||
        existing.lastModified().toSecsSinceEpoch() != qint64(mtime))
        return {};
    return existing.absoluteFilePath();
}

bool FilePlacement::CopyToStream(const QString& filename, bool keepSource, const QString& target,
                                 QString* error) const
{
    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(filename, file.errorString());
        return false;
    }
    const QString name = target.isEmpty() ? QStringLiteral("standard output") : target;
    int out = STDOUT_FILENO;
    if (!target.isEmpty()) {
        // Without O_NONBLOCK a FIFO nobody reads would hold the run here, deaf to Ctrl-C. No
        // O_CREAT: a node that went meanwhile is not made a file.
        out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat info {};
        if (out < 0) {
            *error = errno == ENXIO ? QStringLiteral("cannot write %1: nobody reads from it").arg(target)
                                    : QStringLiteral("cannot write %1: %2")
                                          .arg(target, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // The type is checked on the open descriptor, so it holds for the very node written to,
        // and before the first byte goes out.
        if (::fstat(out, &info) != 0 || !(S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
            ::close(out);
            *error = QStringLiteral("cannot write %1: it is no longer a device or FIFO").arg(target);
            return false;
        }
        ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK);
    } else if (std::fflush(stdout) != 0) {
        *error = QStringLiteral("cannot write to standard output");
        return false;
    }
    // Closes the descriptor opened above, but leaves standard output open. A failing close turns
    // success into failure, since a write error may surface only there; a message already in
    // *error is kept over `why`.
    const auto finish = [&](bool ok, const QString& why) {
        if (out != STDOUT_FILENO && ::close(out) != 0 && ok) {
            ok = false;
            *error = QStringLiteral("cannot write %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        }
        if (!ok && error->isEmpty())
            *error = why;
        return ok;
    };
    char buffer[1 << 16];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0)
            return finish(false, QStringLiteral("cannot read %1: %2").arg(filename, file.errorString()));
        if (got == 0)
            break;
        for (qint64 done = 0; done < got;) {
            // A write may take only part of the buffer: if 4096 of 65536 bytes go out, the next
            // one starts at offset 4096 with 61440 left. An interrupted call is repeated from the
            // same place.
            const ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                return finish(false, target.isEmpty() ? QStringLiteral("cannot write to standard output")
                                                      : QStringLiteral("cannot write %1: %2")
                                                            .arg(target, QString::fromLocal8Bit(std::strerror(errno))));
            }
            done += put;
        }
    }
    // The source may be removed only once the close has succeeded too; any earlier failure leaves
    // it in place.
    if (!finish(true, {}))
        return false;
    file.close();
    if (!keepSource)
        QFile::remove(filename);
    return true;
}

} // namespace Brenvik::Fetch
