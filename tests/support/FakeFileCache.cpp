/*
 * Keeps each cache entry on disk as a directory holding one file, with the entry's time in a file
 * of its own. Put moves the file in first and writes the time last, and Get reports an entry only
 * when it finds both. The two also meet in the lock map: while a caller keeps the lock it got from
 * Get, Put refuses that key. Seed writes an entry directly, past the locks and the counters.
 */
#include "tests/support/FakeFileCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Brenvik::Test {

FakeFileCache::FakeFileCache(const QString& directory) : m_directory(directory)
{
    QDir().mkpath(m_directory);
}

QString FakeFileCache::EntryDir(const std::string& key) const
{
    return m_directory + "/" + QString::fromStdString(key);
}

QString FakeFileCache::TimeFile(const std::string& key) const
{
    // Lies beside the entry's directory, not in it, because Get accepts that directory only when
    // it holds exactly one file.
    return EntryDir(key) + ".mtime";
}

Brenvik::Core::AbstractFileCache::Entry FakeFileCache::Get(const std::string& key)
{
    QFile timeFile(TimeFile(key));
    if (key.empty() || !timeFile.open(QIODevice::ReadOnly))
        return Entry{};
    const std::time_t mtime = static_cast<std::time_t>(timeFile.readAll().trimmed().toLongLong());
    const QStringList files = QDir(EntryDir(key)).entryList(QDir::Files | QDir::Hidden);
    // toLongLong gives 0 for text that is not a number, so an unreadable time and a stored time of
    // 0 both count as no entry.
    if (mtime == 0 || files.size() != 1)
        return Entry{};

    std::shared_ptr<void> lock = m_locks[key].lock();
    // The map holds only a weak reference, so Gets share one lock while it is held and a new one
    // is made once it has expired.
    if (!lock) {
        lock = std::make_shared<int>(0);
        m_locks[key] = lock;
    }
    const QString path = EntryDir(key) + "/" + files.front();
    return Entry{Brenvik::ioPath(path.toStdString()), mtime, lock};
}

bool FakeFileCache::Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime)
{
    ++m_puts;
    const auto held = m_locks.find(key);
    if (key.empty() || (held != m_locks.end() && !held->second.expired()))
        return false;
    const QString source = QString::fromStdString(file.utf8string());
    const QFileInfo info(source);
    if (!info.isFile())
        return false;

    QDir entry(EntryDir(key));
    // An earlier file under another name would otherwise stay beside the new one, and Get would
    // reject the entry for having two files.
    entry.removeRecursively();
    if (!QDir().mkpath(entry.path()))
        return false;
    const QString target = entry.path() + "/" + info.fileName();
    if (!QFile::rename(source, target)) {
        if (!QFile::copy(source, target))
            return false;
        QFile::remove(source);
    }
    QFile timeFile(TimeFile(key));
    if (!timeFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    timeFile.write(QByteArray::number(static_cast<qlonglong>(mtime)));
    ++m_stored;
    return true;
}

QString FakeFileCache::Seed(const std::string& key, const QString& fileName, const QByteArray& contents,
                            std::time_t mtime)
{
    const QString path = EntryDir(key) + "/" + fileName;
    QDir(EntryDir(key)).removeRecursively();
    QFile file(path);
    QFile timeFile(TimeFile(key));
    if (key.empty() || !QDir().mkpath(EntryDir(key)) || !file.open(QIODevice::WriteOnly) ||
        file.write(contents) != contents.size() || !timeFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        timeFile.write(QByteArray::number(static_cast<qlonglong>(mtime))) <= 0)
        return {};
    return path;
}

} // namespace Brenvik::Test
