#include "tools/placement/FilePlacement.h"

#include "tools/placement/OutputDirectory.h"
#include "tools/cache/PinningCache.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace Brenvik::Fetch {

FilePlacement::FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache)
    : FilePlacement(output, std::move(cache), Target())
{}

FilePlacement::FilePlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache, Target target)
    : m_output(output), m_cache(std::move(cache)), m_target(std::move(target))
{}

QString FilePlacement::Place(const QUrl&, const QString& filename, QString* error) const
{
    if (filename.isEmpty()) {
        *error = QStringLiteral("the download produced no file");
        return {};
    }
    // A cached copy stays in the cache.
    const bool inCache = m_cache && m_cache->Contains(filename);
    if (m_target.toStdout)
        return CopyToStdout(filename, inCache, error) ? QStringLiteral("-") : QString();
    const QString name = m_target.fixedName.isEmpty() ? QFileInfo(filename).fileName() : m_target.fixedName;
    return m_output.Place(filename, name, inCache, error);
}

QString FilePlacement::CurrentCopy(const QString& filename, std::time_t mtime) const
{
    if (m_target.toStdout || mtime <= 0)
        return {};
    const QString name =
        OutputDirectory::FileName(m_target.fixedName.isEmpty() ? QFileInfo(filename).fileName() : m_target.fixedName);
    const QFileInfo existing(m_output.Path() + QLatin1Char('/') + name);
    const QFileInfo source(filename);
    if (!existing.isFile() || existing.isSymLink() || !source.isFile() || existing.size() != source.size() ||
        existing.lastModified().toSecsSinceEpoch() != qint64(mtime))
        return {};
    return existing.absoluteFilePath();
}

bool FilePlacement::SetModificationTime(const QString& path, std::time_t mtime)
{
    QFile file(path);
    // The time is set through the open file, so it is the file just placed even if the name moves.
    return file.open(QIODevice::ReadOnly) &&
           file.setFileTime(QDateTime::fromSecsSinceEpoch(qint64(mtime), Qt::UTC), QFileDevice::FileModificationTime);
}

bool FilePlacement::CopyToStdout(const QString& filename, bool keepSource, QString* error) const
{
    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(filename, file.errorString());
        return false;
    }
    char buffer[1 << 16];
    for (;;) {
        const qint64 got = file.read(buffer, sizeof buffer);
        if (got < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(filename, file.errorString());
            return false;
        }
        if (got == 0)
            break;
        if (std::fwrite(buffer, 1, size_t(got), stdout) != size_t(got)) {
            *error = QStringLiteral("cannot write to standard output");
            return false;
        }
    }
    if (std::fflush(stdout) != 0) {
        *error = QStringLiteral("cannot write to standard output");
        return false;
    }
    file.close();
    if (!keepSource)
        QFile::remove(filename);
    return true;
}

} // namespace Brenvik::Fetch
