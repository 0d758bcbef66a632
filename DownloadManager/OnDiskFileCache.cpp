#include "DownloadManager/OnDiskFileCache.h"

#include "DownloadManager/Engine/InfoLog.h"
#include "DownloadManager/SafeFileName.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryFile>

#include <glog/logging.h>

#include <cmath>
#include <utility>

namespace Brenvik::Util {

namespace {

// How the locks work. A Put holds <key>/lock for all it does; each handed-out entry holds a file
// of its own in <key>/readers. A Get adds its reader file first and then looks for a Put's lock,
// backing off when there is one; a Put takes its lock first and then looks for reader files,
// backing off when one is held. Whichever looks second sees the other, so a reader and a Put never
// both go ahead (both backing off is harmless: a full download, or a copy not stored).
const QString kEntryFile = QStringLiteral("entry.json");
const QString kPutLock = QStringLiteral("lock");
const QString kReaders = QStringLiteral("readers");
const QString kOwners = QStringLiteral("owners");
constexpr std::time_t kUnknownMtime = 0xFFFFFFFF;
constexpr qint64 kMaxEntrySize = 64 << 10;
// A lock file whose holder cannot be read is one whose process stopped between creating and
// writing it, once it is this old; younger, its process may be writing it still.
constexpr qint64 kUnreadableLockAgeMs = 10000;

bool IsLink(const QFileInfo& info)
{
    return info.isSymLink() || info.isJunction();
}

// Whether anything is there, a dangling link included.
bool Present(const QFileInfo& info)
{
    return info.exists() || IsLink(info);
}

// Removes what is at `path`, with everything in it when it is a directory; a link is removed
// itself, never what it points at.
void RemovePath(const QString& path)
{
    const QFileInfo info(path);
    if (!Present(info))
        return;
    if (!IsLink(info) && info.isDir())
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

QString RandomName(const QString& prefix)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString name = prefix;
    for (int i = 0; i < 6; ++i)
        name += QLatin1Char(kAlphabet[QRandomGenerator::global()->bounded(int(sizeof kAlphabet) - 1)]);
    return name;
}

// A name the library's cleaner leaves as it is: the downloader's files have such names, and a
// tampered entry naming a path or a device is refused.
bool IsPlainFileName(const QString& name)
{
    return !name.isEmpty() && SafeFileName(name) == name;
}

bool IsVersionName(const QString& name)
{
    // Anchored at the very end: '$' alone also matches before a final newline.
    static const QRegularExpression version(QRegularExpression::anchoredPattern(QStringLiteral("v-[A-Za-z0-9]{6}")));
    return version.match(name).hasMatch();
}

// The lock at `path` when it is free now. A lock is held for as long as a download runs, so none
// goes stale with age; one left by a process that is gone is taken over (QLockFile checks the
// process it names).
std::unique_ptr<QLockFile> TryLock(const QString& path)
{
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return nullptr;
    return lock;
}

// Whether the regular file at `path` names no holder, or not one that can still be writing it.
bool UnreadableLock(const QString& path, const QFileInfo& info, bool mayBeNew)
{
    QLockFile probe(path);
    qint64 pid = 0;
    QString host;
    QString application;
    if (probe.getLockInfo(&pid, &host, &application))
        return false;
    return !mayBeNew || info.lastModified().msecsTo(QDateTime::currentDateTime()) > kUnreadableLockAgeMs;
}

// A lock file this object wrote itself; the last copy of the pointer removes it. It keeps the
// object's owner file (see WriteLock) for as long as it lives.
struct WrittenLock {
    WrittenLock(QString lockPath, std::shared_ptr<void> ownerFile)
        : path(std::move(lockPath)), owner(std::move(ownerFile))
    {}
    ~WrittenLock() { QFile::remove(path); }
    WrittenLock(const WrittenLock&) = delete;
    WrittenLock& operator=(const WrittenLock&) = delete;
    const QString path;
    const std::shared_ptr<void> owner;
};

// QLockFile (seen on Qt 5.15 and 6.4) reads a lock file's holder from the text alone, whoever wrote
// it: the process id, name, host and boot. So a file with the text QLockFile wrote for this
// process's owner file is held, and taken over once the process is gone, like QLockFile's own, but
// without the sync to disk QLockFile does for each (a lock names a process, so it has nothing to
// keep across a crash of the system). QLockFile's own file also carries a native lock, which
// keeps a live holder's file even when its process id cannot be seen (a process in a sandbox of
// its own); a written one names the owner file, whose native lock answers for it (OwnerAlive).
// Null when something is at `path` already or the disk refuses.
std::shared_ptr<void> WriteLock(const QString& path, const std::shared_ptr<void>& owner, const QByteArray& ownText)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return nullptr;
    const bool written = file.write(ownText) == ownText.size() && file.flush();
    file.close();
    if (!written) {
        QFile::remove(path);
        return nullptr;
    }
    return std::make_shared<WrittenLock>(path, owner);
}

// The text of the lock file QLockFile holds at `path` when it names this process, else empty.
QByteArray OwnLockText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray text = file.read(4096);
    qint64 pid = 0;
    QString host;
    QString application;
    if (!file.atEnd() || !QLockFile(path).getLockInfo(&pid, &host, &application) ||
        pid != QCoreApplication::applicationPid() || !text.endsWith('\n'))
        return {};
    return text;
}

// Whether the lock file at `path` names an owner file in `owners` whose process is alive. An owner
// file of a process that is gone is removed on the way. False as well for a file that names none,
// or one that is not a readable lock file: the process id in the file itself then decides.
bool OwnerAlive(const QString& path, const QString& owners)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    static const QRegularExpression line(QStringLiteral("^owner (o-[A-Za-z0-9]{6})$"),
                                         QRegularExpression::MultilineOption);
    const QByteArray text = file.read(4096);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(text));
    if (!match.hasMatch())
        return false;
    const QString owner = owners + QLatin1Char('/') + match.captured(1);
    const QFileInfo info(owner);
    // An owner file is whole before any lock file names it. Its name alone does not make it this
    // lock file's: once a gone process's owner file is cleared, another process may draw the same
    // name (a forked child draws the random names its parent draws), so its text must match too.
    if (IsLink(info) || !info.isFile() || info.size() != match.capturedStart())
        return false;
    QFile ownerFile(owner);
    if (!ownerFile.open(QIODevice::ReadOnly) || ownerFile.read(4096) != text.left(match.capturedStart()))
        return false;
    ownerFile.close();
    return TryLock(owner) == nullptr;
}

// The owners directory of a cache, and this object's owner file with its lock files' text, when it
// has one.
struct LockOwner {
    QString owners;
    std::shared_ptr<void> owner;
    QByteArray text;
};

// The lock at `path` when it is free now. Written with the owner's text when there is an owner
// file, else QLockFile's own; one already there is judged by its owner file, then by QLockFile.
std::shared_ptr<void> Lock(const QString& path, const LockOwner& owner)
{
    if (owner.owner) {
        if (std::shared_ptr<void> lock = WriteLock(path, owner.owner, owner.text))
            return lock;
        if (!Present(QFileInfo(path)) || OwnerAlive(path, owner.owners))
            return nullptr;
    }
    return TryLock(path);
}

// This object's owner file in <root>/owners, made when `owner` is empty: a QLockFile held for as
// long as the object or a lock file it wrote lives; the lock files carry its text and name. Owner
// files of processes that are gone are cleared on the way. Without one (the directory is not
// usable) every lock is QLockFile's own.
LockOwner OwnerFor(const QString& root, std::shared_ptr<void>& owner, QByteArray& text)
{
    const QString dir = root + QLatin1Char('/') + kOwners;
    if (owner)
        return {dir, owner, text};
    const QFileInfo info(dir);
    if (Present(info) && (IsLink(info) || !info.isDir()))
        RemovePath(dir);
    if (!QFileInfo(dir).isDir() && !QDir().mkdir(dir) && !QFileInfo(dir).isDir())
        return {dir, nullptr, {}};
    if (IsLink(QFileInfo(dir)))
        return {dir, nullptr, {}};
    const QFileInfoList children =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& child : children) {
        const QString path = dir + QLatin1Char('/') + child.fileName();
        if (IsLink(child) || !child.isFile() || UnreadableLock(path, child, true))
            RemovePath(path);
        else
            TryLock(path); // one of a process that is gone is taken over, and removed at once
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        const QString name = RandomName(QStringLiteral("o-"));
        const QString path = dir + QLatin1Char('/') + name;
        std::unique_ptr<QLockFile> lock = TryLock(path);
        if (!lock)
            continue;
        const QByteArray own = OwnLockText(path);
        if (own.isEmpty())
            break;
        text = own + "owner " + name.toLatin1() + '\n';
        owner = std::shared_ptr<QLockFile>(std::move(lock));
        break;
    }
    return {dir, owner, text};
}

// A reader file of its own for a Get of the entry in `keyDir`.
std::shared_ptr<void> AddReader(const QString& keyDir, const LockOwner& owner, bool* damaged)
{
    const QString dir = keyDir + QLatin1Char('/') + kReaders;
    const QFileInfo info(dir);
    if (IsLink(info) || (info.exists() && !info.isDir())) {
        *damaged = true;
        return nullptr;
    }
    if (!info.exists() && !QDir().mkdir(dir) && !QFileInfo(dir).isDir())
        return nullptr;
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (std::shared_ptr<void> lock = Lock(dir + QLatin1Char('/') + RandomName(QStringLiteral("r-")), owner))
            return lock;
    }
    return nullptr;
}

// Whether another object's Put holds the regular lock file at `path`. One whose process is gone is
// cleared on the way; one that names no holder and is old enough is a stopped process's, left to
// the next Put.
bool PutRunning(const QString& path, const QFileInfo& info, const QString& owners)
{
    if (!Present(info) || UnreadableLock(path, info, true))
        return false;
    return OwnerAlive(path, owners) || TryLock(path) == nullptr;
}

// The Put lock of `keyDir`, or null while another Put or a Get's check holds it. What is not a
// lock file of ours under its name goes first (a link itself, not its target).
std::shared_ptr<void> LockForPut(const QString& keyDir, const LockOwner& owner)
{
    const QString path = keyDir + QLatin1Char('/') + kPutLock;
    const QFileInfo info(path);
    if (IsLink(info) || (info.exists() && !info.isFile()) || (info.exists() && UnreadableLock(path, info, true)))
        RemovePath(path);
    return Lock(path, owner);
}

// Whether a handed-out entry of `keyDir` is still held. Called under the Put lock: a reader file
// whose holder cannot be read then belongs to a Get that will see that lock and back off, or to
// nobody, and goes; so do reader files of processes that are gone and anything that is no file.
bool ReadersHeld(const QString& keyDir, const QString& owners)
{
    const QString dir = keyDir + QLatin1Char('/') + kReaders;
    const QFileInfo info(dir);
    if (!Present(info))
        return false;
    if (IsLink(info) || !info.isDir()) {
        RemovePath(dir);
        return false;
    }
    const QFileInfoList children =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& child : children) {
        const QString path = dir + QLatin1Char('/') + child.fileName();
        if (IsLink(child) || !child.isFile() || UnreadableLock(path, child, false)) {
            RemovePath(path);
            continue;
        }
        if (OwnerAlive(path, owners))
            return true;
        std::unique_ptr<QLockFile> taken = TryLock(path);
        if (!taken)
            return true;
        // A dead reader's file, taken over; unlocking removes it.
    }
    return false;
}

// The key's directory, made when missing. Anything else under that name, such as a link planted
// there, is removed first (the link itself, not its target).
bool MakeKeyDir(const QString& dir)
{
    const QFileInfo info(dir);
    if (Present(info) && (IsLink(info) || !info.isDir())) {
        LOG(WARNING) << "Replacing a cache entry that is not a directory: " << dir.toStdString();
        RemovePath(dir);
    }
    return QDir().mkpath(dir) && QFileInfo(dir).isDir() && !IsLink(QFileInfo(dir));
}

bool InfoOn()
{
    return VLOG_IS_ON(1) && InfoIsWritten();
}

} // namespace

OnDiskFileCache::OnDiskFileCache(const QString& root) : m_root(QDir::cleanPath(QDir::current().absoluteFilePath(root)))
{}

OnDiskFileCache::~OnDiskFileCache() = default;

bool OnDiskFileCache::Open(QString* error)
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

QString OnDiskFileCache::KeyDir(const std::string& key) const
{
    static const QRegularExpression ours(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{16,128}")));
    const QString text = QString::fromStdString(key);
    if (!ours.match(text).hasMatch())
        return {};
    return m_root + QLatin1Char('/') + text;
}

Brenvik::Core::AbstractFileCache::Entry OnDiskFileCache::Get(const std::string& key)
{
    const QString dir = KeyDir(key);
    if (dir.isEmpty())
        return {};
    auto damaged = [&dir] {
        LOG(WARNING) << "Ignoring a damaged cache entry: " << dir.toStdString();
        return Entry{};
    };
    // The root is the user's choice and may be reached through links; below it nothing is.
    const QFileInfo keyDir(dir);
    if (!Present(keyDir))
        return {};
    if (IsLink(keyDir) || !keyDir.isDir())
        return damaged();
    const QString entryPath = dir + QLatin1Char('/') + kEntryFile;
    if (!Present(QFileInfo(entryPath)))
        return {};

    std::shared_ptr<void> lock;
    if (!m_storedKey.empty() && m_storedKey == key) {
        lock = std::move(m_storedLock);
        m_storedKey.clear();
    } else {
        const LockOwner owner = OwnerFor(m_root, m_owner, m_ownLockText);
        bool readersDamaged = false;
        std::shared_ptr<void> reader = AddReader(dir, owner, &readersDamaged);
        if (readersDamaged)
            return damaged();
        const QString putLockPath = dir + QLatin1Char('/') + kPutLock;
        const QFileInfo putLock(putLockPath);
        if (IsLink(putLock) || (putLock.exists() && !putLock.isFile()))
            return damaged();
        if (!reader || PutRunning(putLockPath, putLock, owner.owners)) {
            LOG_IF(INFO, InfoOn()) << "Cache entry is being replaced, not used: " << key;
            return {};
        }
        lock = std::move(reader);
    }

    // Read under the lock, so that the entry handed out is the one the lock protects.
    const QFileInfo entryInfo(entryPath);
    if (IsLink(entryInfo) || !entryInfo.isFile() || entryInfo.size() > kMaxEntrySize)
        return damaged();
    QFile entryFile(entryPath);
    if (!entryFile.open(QIODevice::ReadOnly))
        return damaged();
    const QJsonObject record = QJsonDocument::fromJson(entryFile.read(kMaxEntrySize)).object();
    const QString version = record.value(QStringLiteral("version")).toString();
    const QString name = record.value(QStringLiteral("name")).toString();
    // Checked as a double: converting one beyond the range of time_t is undefined. 1e15 s is
    // thirty million years, past any date a server can send.
    const double mtimeSeconds = record.value(QStringLiteral("mtime")).toDouble();
    const auto mtime = mtimeSeconds >= 1 && mtimeSeconds < 1e15 ? static_cast<std::time_t>(mtimeSeconds) : 0;
    // An entry without its size (written before sizes were recorded) cannot be checked, so it is
    // downloaded again like any damaged one. The size also tells a copy cut short by a power loss.
    const double size = record.value(QStringLiteral("size")).toDouble(-1);
    if (!IsVersionName(version) || !IsPlainFileName(name) || mtime <= 0 || size < 0 || std::floor(size) != size)
        return damaged();

    const QString versionDir = dir + QLatin1Char('/') + version;
    const QFileInfo versionInfo(versionDir);
    if (IsLink(versionInfo) || !versionInfo.isDir())
        return damaged();
    const QString path = versionDir + QLatin1Char('/') + name;
    const QFileInfo file(path);
    if (IsLink(file) || !file.isFile() || static_cast<double>(file.size()) != size)
        return damaged();

    Entry entry;
    entry.path = Brenvik::ioPath(path.toStdString());
    entry.mtime = mtime;
    entry.lock = std::move(lock);
    return entry;
}

// One function on purpose: each step's undo depends on what the steps before it did (moved or
// not, staged or committed), and the order of the steps is what makes a crash leave a whole entry.
bool OnDiskFileCache::Put(const std::string& key, const Brenvik::ioPath& file, std::time_t mtime)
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
    const QFileInfo sourceInfo(source);
    const QString name = sourceInfo.fileName();
    if (!IsPlainFileName(name) || IsLink(sourceInfo) || !sourceInfo.isFile() || Contains(source))
        return false;
    if (!MakeKeyDir(dir)) {
        LOG(WARNING) << "Cannot create the cache entry directory " << dir.toStdString();
        return false;
    }

    m_storedLock.reset();
    m_storedKey.clear();
    const LockOwner owner = OwnerFor(m_root, m_owner, m_ownLockText);
    const std::shared_ptr<void> putLock = LockForPut(dir, owner);
    if (!putLock || ReadersHeld(dir, owner.owners)) {
        LOG_IF(INFO, InfoOn()) << "Cache entry is in use, not replaced: " << key;
        return false;
    }

    QString version;
    for (int attempt = 0; attempt < 100 && version.isEmpty(); ++attempt) {
        const QString candidate = RandomName(QStringLiteral("v-"));
        if (!Present(QFileInfo(dir + QLatin1Char('/') + candidate)) && QDir(dir).mkdir(candidate))
            version = candidate;
    }
    if (version.isEmpty()) {
        LOG(WARNING) << "Cannot create a cache version directory in " << dir.toStdString();
        return false;
    }
    const QString versionDir = dir + QLatin1Char('/') + version;
    const QString target = versionDir + QLatin1Char('/') + name;

    // From another file system Qt copies the file and then removes it.
    if (!QFile::rename(source, target)) {
        LOG(WARNING) << "Cannot store a file in the cache: " << dir.toStdString();
        RemovePath(versionDir);
        return false;
    }
    auto undo = [&] {
        QFile::rename(target, source);
        RemovePath(versionDir);
    };
    const QFileInfo stored(target);
    if (IsLink(stored) || !stored.isFile()) {
        undo();
        return false;
    }
    if (m_stageHook)
        m_stageHook(Stage::Staged);

    // The size lets Get tell a whole copy from one cut or grown behind the cache's back.
    QJsonObject record;
    record.insert(QStringLiteral("version"), version);
    record.insert(QStringLiteral("name"), name);
    record.insert(QStringLiteral("mtime"), static_cast<double>(mtime));
    record.insert(QStringLiteral("size"), static_cast<double>(stored.size()));
    const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);
    // QSaveFile writes through a link to its target, so whatever is not our file goes first; its
    // commit writes a new file and renames it over entry.json, flushed to disk before the rename.
    const QString entryPath = dir + QLatin1Char('/') + kEntryFile;
    const QFileInfo entryInfo(entryPath);
    if (IsLink(entryInfo) || (entryInfo.exists() && !entryInfo.isFile()))
        RemovePath(entryPath);
    QSaveFile entry(entryPath);
    if (!entry.open(QIODevice::WriteOnly) || entry.write(text) != text.size() || !entry.commit()) {
        LOG(WARNING) << "Cannot write the cache entry in " << dir.toStdString();
        undo();
        return false;
    }
    if (m_stageHook)
        m_stageHook(Stage::Committed);

    // Earlier versions and whatever an interrupted Put or someone else left behind.
    const QFileInfoList children =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& child : children) {
        const QString childName = child.fileName();
        if (childName != kEntryFile && childName != kPutLock && childName != kPutLock + QStringLiteral(".rmlock") &&
            childName != kReaders && childName != version)
            RemovePath(dir + QLatin1Char('/') + childName);
    }
    // The caller's Get of the new entry, which follows at once, must find this very file, so a
    // reader is added for it before the Put lock goes.
    bool readersDamaged = false;
    if (std::shared_ptr<void> reader = AddReader(dir, owner, &readersDamaged)) {
        m_storedKey = key;
        m_storedLock = std::move(reader);
    }
    return true;
}

bool OnDiskFileCache::Contains(const QString& path) const
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path)).startsWith(m_root + QLatin1Char('/'));
}

} // namespace Brenvik::Util
