#include "tools/cache/FileCache.h"

#include "DownloadManager/SafeFileName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <glog/logging.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace Brenvik::Fetch {

namespace {

// Everything below the root is reached relative to a descriptor of its parent and never through a
// symbolic link (O_NOFOLLOW): someone else may have put links into the cache, and following one
// would serve, or delete, files that are not the cache's.
const char* const kEntryFile = "entry.json";
const char* const kLockFile = "lock";
constexpr std::time_t kUnknownMtime = 0xFFFFFFFF;
constexpr qint64 kMaxEntrySize = 64 << 10;

// A descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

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

Fd OpenDirAt(int parent, const char* name)
{
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A regular file below `parent`; O_NONBLOCK so that a planted FIFO cannot hang the open.
Fd OpenFileAt(int parent, const char* name, struct stat* info)
{
    Fd fd(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.ok() && (::fstat(fd.get(), info) != 0 || !S_ISREG(info->st_mode)))
        return Fd();
    return fd;
}

// A descriptor holding `operation` (LOCK_SH or LOCK_EX) on the key directory's lock file, or -1
// when the lock is taken by someone else or the file cannot be opened as a plain file.
int TryLockAt(int keyDir, int operation)
{
    Fd fd(::openat(keyDir, kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info {};
    if (!fd.ok() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::flock(fd.get(), operation | LOCK_NB) != 0)
        return -1;
    return fd.release();
}

std::vector<std::string> ChildrenAt(int dir)
{
    std::vector<std::string> names;
    const int own = ::dup(dir); // closedir closes the descriptor it was given
    DIR* stream = own < 0 ? nullptr : ::fdopendir(own);
    if (!stream) {
        if (own >= 0)
            ::close(own);
        return names;
    }
    ::rewinddir(stream);
    while (const dirent* child = ::readdir(stream)) {
        const std::string name = child->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(stream);
    return names;
}

// Removes `name` below `parent`, with everything in it when it is a directory. A link is removed
// itself, never what it points at.
void RemoveAt(int parent, const char* name)
{
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    {
        const Fd dir = OpenDirAt(parent, name);
        if (!dir.ok())
            return;
        for (const std::string& child : ChildrenAt(dir.get()))
            RemoveAt(dir.get(), child.c_str());
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies `source` into a new file `name` below `dir`, for a source on another file system.
bool CopyInto(const QString& source, int dir, const char* name)
{
    const Fd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    const Fd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!in.ok() || !out.ok())
        return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!WriteAll(out.get(), buffer, static_cast<std::size_t>(n)))
            return false;
    }
}

QString RandomSuffix()
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(int(sizeof kAlphabet) - 1)]);
    return suffix;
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

// The key's directory below the root, made when missing. Anything else under that name, such as
// a link planted there, is removed first (the link itself, not its target).
Fd OpenOrMakeKeyDir(int root, const char* key)
{
    if (::mkdirat(root, key, 0700) != 0 && errno != EEXIST)
        return Fd();
    Fd dir = OpenDirAt(root, key);
    if (dir.ok() || (errno != ELOOP && errno != ENOTDIR))
        return dir;
    LOG(WARNING) << "Replacing a cache entry that is not a directory: " << key;
    if (::unlinkat(root, key, 0) != 0 || ::mkdirat(root, key, 0700) != 0)
        return Fd();
    return OpenDirAt(root, key);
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
    if (dir.isEmpty())
        return {};
    // The root is the user's choice and may be reached through links; below it nothing is.
    const Fd root(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok())
        return {};
    const Fd keyDir = OpenDirAt(root.get(), key.c_str());
    if (!keyDir.ok()) {
        if (errno == ELOOP || errno == ENOTDIR)
            LOG(WARNING) << "Ignoring a damaged cache entry: " << dir.toStdString();
        return {};
    }
    struct stat info {};
    if (::fstatat(keyDir.get(), kEntryFile, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    auto damaged = [&dir] {
        LOG(WARNING) << "Ignoring a damaged cache entry: " << dir.toStdString();
        return Entry{};
    };
    std::shared_ptr<void> lock;
    if (!m_storedKey.empty() && m_storedKey == key) {
        lock = std::move(m_storedLock);
        m_storedKey.clear();
    } else {
        const int fd = TryLockAt(keyDir.get(), LOCK_SH);
        if (fd < 0) {
            if (errno == ELOOP)
                return damaged();
            VLOG(1) << "Cache entry is being replaced, not used: " << key;
            return {};
        }
        lock = std::make_shared<EntryLock>(fd);
    }

    // Read under the lock, so that the entry handed out is the one the lock protects.
    const Fd entryFile = OpenFileAt(keyDir.get(), kEntryFile, &info);
    if (!entryFile.ok() || info.st_size > kMaxEntrySize)
        return damaged();
    QByteArray text(static_cast<int>(info.st_size), Qt::Uninitialized);
    if (::read(entryFile.get(), text.data(), static_cast<std::size_t>(text.size())) != text.size())
        return damaged();
    const QJsonObject record = QJsonDocument::fromJson(text).object();
    const QString version = record.value(QStringLiteral("version")).toString();
    const QString name = record.value(QStringLiteral("name")).toString();
    // Checked as a double: converting one beyond the range of time_t is undefined. 1e15 s is
    // thirty million years, past any date a server can send.
    const double mtimeSeconds = record.value(QStringLiteral("mtime")).toDouble();
    const auto mtime = mtimeSeconds >= 1 && mtimeSeconds < 1e15 ? static_cast<std::time_t>(mtimeSeconds) : 0;
    // An entry without its size (written before sizes were recorded) cannot be checked, so it is
    // downloaded again like any damaged one.
    const double size = record.value(QStringLiteral("size")).toDouble(-1);
    if (!IsVersionName(version) || !IsPlainFileName(name) || mtime <= 0 || size < 0 || std::floor(size) != size)
        return damaged();

    const Fd versionDir = OpenDirAt(keyDir.get(), QFile::encodeName(version).constData());
    const Fd file = versionDir.ok() ? OpenFileAt(versionDir.get(), QFile::encodeName(name).constData(), &info) : Fd();
    if (!file.ok() || static_cast<double>(info.st_size) != size)
        return damaged();

    Entry entry;
    entry.path = Brenvik::ioPath((dir + QLatin1Char('/') + version + QLatin1Char('/') + name).toStdString());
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
    const QByteArray fileName = QFile::encodeName(name);
    if (!IsPlainFileName(name) || !QFileInfo(source).isFile() || Contains(source))
        return false;
    const Fd root(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd keyDir = root.ok() ? OpenOrMakeKeyDir(root.get(), key.c_str()) : Fd();
    if (!keyDir.ok()) {
        LOG(WARNING) << "Cannot create the cache entry directory " << dir.toStdString() << ": " << std::strerror(errno);
        return false;
    }

    m_storedLock.reset();
    m_storedKey.clear();
    int fd = TryLockAt(keyDir.get(), LOCK_EX);
    if (fd < 0 && errno == ELOOP) {
        // A planted link: the lock file is ours to make, so it goes (the link, not its target).
        ::unlinkat(keyDir.get(), kLockFile, 0);
        fd = TryLockAt(keyDir.get(), LOCK_EX);
    }
    if (fd < 0) {
        VLOG(1) << "Cache entry is in use, not replaced: " << key;
        return false;
    }
    auto exclusive = std::make_shared<EntryLock>(fd);

    QString version;
    for (int attempt = 0; attempt < 100 && version.isEmpty(); ++attempt) {
        const QString candidate = QStringLiteral("v-") + RandomSuffix();
        if (::mkdirat(keyDir.get(), QFile::encodeName(candidate).constData(), 0700) == 0)
            version = candidate;
        else if (errno != EEXIST)
            break;
    }
    const QByteArray versionName = QFile::encodeName(version);
    const Fd versionDir = version.isEmpty() ? Fd() : OpenDirAt(keyDir.get(), versionName.constData());
    if (!versionDir.ok()) {
        LOG(WARNING) << "Cannot create a cache version directory in " << dir.toStdString() << ": "
                     << std::strerror(errno);
        if (!version.isEmpty())
            RemoveAt(keyDir.get(), versionName.constData());
        return false;
    }

    const bool moved =
        ::renameat(AT_FDCWD, QFile::encodeName(source).constData(), versionDir.get(), fileName.constData()) == 0;
    const bool copied = !moved && errno == EXDEV && CopyInto(source, versionDir.get(), fileName.constData());
    auto undo = [&] {
        if (moved)
            ::renameat(versionDir.get(), fileName.constData(), AT_FDCWD, QFile::encodeName(source).constData());
        RemoveAt(keyDir.get(), versionName.constData());
    };
    if (!moved && !copied) {
        LOG(WARNING) << "Cannot store a file in the cache: " << dir.toStdString();
        undo();
        return false;
    }
    struct stat stored {};
    {
        const Fd target = OpenFileAt(versionDir.get(), fileName.constData(), &stored);
        if (!target.ok() || ::fsync(target.get()) != 0) {
            undo();
            return false;
        }
    }
    if (m_stageHook)
        m_stageHook(Stage::Staged);

    // The size lets Get tell a whole copy from one cut or grown behind the cache's back.
    QJsonObject record;
    record.insert(QStringLiteral("version"), version);
    record.insert(QStringLiteral("name"), name);
    record.insert(QStringLiteral("mtime"), static_cast<double>(mtime));
    record.insert(QStringLiteral("size"), static_cast<double>(stored.st_size));
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);
    const QByteArray staging = QFile::encodeName(QStringLiteral(".entry-") + RandomSuffix());
    bool written = false;
    {
        const Fd out(
            ::openat(keyDir.get(), staging.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        written = out.ok() && WriteAll(out.get(), text.constData(), static_cast<std::size_t>(text.size())) &&
                  ::fsync(out.get()) == 0;
    }
    // renameat replaces whatever is named entry.json, a link included, never a link's target.
    if (!written || ::renameat(keyDir.get(), staging.constData(), keyDir.get(), kEntryFile) != 0) {
        LOG(WARNING) << "Cannot write the cache entry in " << dir.toStdString();
        ::unlinkat(keyDir.get(), staging.constData(), 0);
        undo();
        return false;
    }
    ::fsync(keyDir.get());
    if (m_stageHook)
        m_stageHook(Stage::Committed);

    if (copied)
        QFile::remove(source);
    // Earlier versions and whatever an interrupted Put or someone else left behind.
    for (const std::string& child : ChildrenAt(keyDir.get())) {
        if (child != kEntryFile && child != kLockFile && child != versionName.toStdString())
            RemoveAt(keyDir.get(), child.c_str());
    }
    // The caller's Get of the new entry, which follows at once, must find this very file, so the
    // lock becomes a shared one for it instead of being let go. Linux does not promise that the
    // change is atomic; if another Put slips in, that Get simply finds no entry.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        m_storedKey = key;
        m_storedLock = std::move(exclusive);
    }
    return true;
}

bool FileCache::Contains(const QString& path) const
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path)).startsWith(m_root + QLatin1Char('/'));
}

} // namespace Brenvik::Fetch
