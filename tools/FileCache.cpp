#include "tools/FileCache.h"

#include "DownloadManager/SafeFileName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryFile>

#include <glog/logging.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Brenvik::Fetch {

namespace {

const QString kEntryFile = QStringLiteral("entry.json");
const QString kLockFile = QStringLiteral("lock");
constexpr std::time_t kUnknownMtime = 0xFFFFFFFF;

// One flock on a key's lock file, released when the last copy of the entry's lock goes.
class EntryLock {
public:
    explicit EntryLock(int fd) : m_fd(fd) {}
    ~EntryLock() { ::close(m_fd); } // closing the descriptor releases the flock
    EntryLock(const EntryLock&) = delete;
    EntryLock& operator=(const EntryLock&) = delete;

private:
    int m_fd;
};

// A descriptor holding `operation` (LOCK_SH or LOCK_EX) on the key directory's lock file, or -1
// when the lock is taken by someone else or the file cannot be opened.
int TryLock(const QString& keyDir, int operation)
{
    const QByteArray path = QFile::encodeName(keyDir + QLatin1Char('/') + kLockFile);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, operation | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A name the library's cleaner leaves as it is: the downloader's files have such names, and a
// tampered entry naming a path or a device is refused.
bool IsPlainFileName(const QString& name)
{
    return !name.isEmpty() && Brenvik::Util::SafeFileName(name) == name;
}

bool IsVersionName(const QString& name)
{
    static const QRegularExpression version(QStringLiteral("^v-[A-Za-z0-9]{6}$"));
    return version.match(name).hasMatch();
}

bool SyncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

FileCache::FileCache(const QString& root) : m_root(QDir::cleanPath(QDir::current().absoluteFilePath(root))) {}

bool FileCache::Open(QString* error)
{
    const bool existed = QFileInfo::exists(m_root);
    if (!QDir().mkpath(m_root) || !QFileInfo(m_root).isDir()) {
        *error = QStringLiteral("cannot create the cache directory %1").arg(m_root);
        return false;
    }
    if (!existed)
        QFile::setPermissions(m_root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QTemporaryFile probe(m_root + QStringLiteral("/.probe-XXXXXX"));
    if (!probe.open()) {
        *error = QStringLiteral("cannot write to the cache directory %1").arg(m_root);
        return false;
    }
    return true;
}

QString FileCache::KeyDir(const std::string& key) const
{
    static const QRegularExpression ours(QStringLiteral("^[0-9a-f]{16,128}$"));
    const QString text = QString::fromStdString(key);
    if (!ours.match(text).hasMatch())
        return {};
    return m_root + QLatin1Char('/') + text;
}

Brenvik::Core::AbstractFileCache::Entry FileCache::Get(const std::string& key)
{
    const QString dir = KeyDir(key);
    if (dir.isEmpty() || !QFileInfo::exists(dir + QLatin1Char('/') + kEntryFile))
        return {};
    const int fd = TryLock(dir, LOCK_SH);
    if (fd < 0) {
        VLOG(1) << "Cache entry is being replaced, not used: " << key;
        return {};
    }
    auto lock = std::make_shared<EntryLock>(fd);

    // Read under the lock, so that the entry handed out is the one the lock protects.
    QFile entryFile(dir + QLatin1Char('/') + kEntryFile);
    if (!entryFile.open(QIODevice::ReadOnly))
        return {};
    const QJsonObject record = QJsonDocument::fromJson(entryFile.readAll()).object();
    const QString version = record.value(QStringLiteral("version")).toString();
    const QString name = record.value(QStringLiteral("name")).toString();
    const auto mtime = static_cast<std::time_t>(record.value(QStringLiteral("mtime")).toDouble());
    if (!IsVersionName(version) || !IsPlainFileName(name) || mtime <= 0) {
        LOG(WARNING) << "Ignoring a damaged cache entry: " << dir.toStdString();
        return {};
    }
    const QString path = dir + QLatin1Char('/') + version + QLatin1Char('/') + name;
    if (!QFileInfo(path).isFile())
        return {};

    Entry entry;
    entry.path = Brenvik::ioPath(path.toStdString());
    entry.mtime = mtime;
    entry.lock = std::move(lock);
    return entry;
}

// One function on purpose: each step's undo depends on what the steps before it did (moved or
// copied, staged or committed), and the order of the steps is what makes a crash leave a whole entry.
bool FileCache::Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime)
{
    const QString dir = KeyDir(key);
    if (dir.isEmpty()) {
        LOG(WARNING) << "Not a cache key: '" << key << "'";
        return false;
    }
    // Without the server's time a later run could not ask for changes, so the copy would never be
    // revalidated correctly.
    if (mtime <= 0 || mtime == kUnknownMtime)
        return false;
    const QString source = QString::fromStdString(file.utf8string());
    const QString name = QFileInfo(source).fileName();
    if (!IsPlainFileName(name) || !QFileInfo(source).isFile() || Contains(source))
        return false;
    if (!QDir().mkpath(dir))
        return false;

    const int fd = TryLock(dir, LOCK_EX);
    if (fd < 0) {
        VLOG(1) << "Cache entry is in use, not replaced: " << key;
        return false;
    }
    const EntryLock exclusive(fd);

    QByteArray versionTemplate = QFile::encodeName(dir + QStringLiteral("/v-XXXXXX"));
    if (::mkdtemp(versionTemplate.data()) == nullptr) {
        LOG(WARNING) << "Cannot create a cache version directory in " << dir.toStdString() << ": "
                     << std::strerror(errno);
        return false;
    }
    const QString versionDir = QFile::decodeName(versionTemplate);
    const QString version = QFileInfo(versionDir).fileName();
    const QString target = versionDir + QLatin1Char('/') + name;

    bool moved = ::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0;
    const bool copied = !moved && errno == EXDEV && QFile::copy(source, target);
    auto undo = [&] {
        if (moved)
            ::rename(QFile::encodeName(target).constData(), QFile::encodeName(source).constData());
        QDir(versionDir).removeRecursively();
    };
    if (!moved && !copied) {
        LOG(WARNING) << "Cannot store a file in the cache: " << dir.toStdString();
        undo();
        return false;
    }
    if (!SyncFile(target)) {
        undo();
        return false;
    }
    if (m_stageHook)
        m_stageHook(Stage::Staged);

    QJsonObject record;
    record.insert(QStringLiteral("version"), version);
    record.insert(QStringLiteral("name"), name);
    record.insert(QStringLiteral("mtime"), static_cast<double>(mtime));
    QSaveFile entryFile(dir + QLatin1Char('/') + kEntryFile);
    if (!entryFile.open(QIODevice::WriteOnly) ||
        entryFile.write(QJsonDocument(record).toJson(QJsonDocument::Compact)) < 0 || !entryFile.commit()) {
        LOG(WARNING) << "Cannot write the cache entry in " << dir.toStdString();
        undo();
        return false;
    }
    if (m_stageHook)
        m_stageHook(Stage::Committed);

    if (copied)
        QFile::remove(source);
    // Earlier versions and whatever an interrupted Put left behind.
    const QFileInfoList children =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& child : children) {
        const QString childName = child.fileName();
        if (childName == kEntryFile || childName == kLockFile || childName == version)
            continue;
        if (child.isDir() && !child.isSymLink())
            QDir(child.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(child.absoluteFilePath());
    }
    return true;
}

bool FileCache::Contains(const QString& path) const
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path)).startsWith(m_root + QLatin1Char('/'));
}

} // namespace Brenvik::Fetch
