#include "tools/cache/PartialStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <glog/logging.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace Brenvik::Fetch {

namespace {

const char kRootName[] = ".brenvik-fetch-partial";
const char kFallbackRootName[] = "brenvik-fetch-partial";
const char kValidatorFile[] = "validator";
const char kValidatorNew[] = ".validator.new";
const char kLockFile[] = ".lock";
const char kRunPrefix[] = "run-";
// Far more than any ETag or date; a file longer than that is not one this program wrote.
constexpr qint64 kMaxStateBytes = 4096;
constexpr int kMaxValidatorChars = 1024;
// Far deeper than anything a run makes; keeps a strange tree from exhausting descriptors.
constexpr int kMaxDepth = 16;
// Other live runs looked at for a URL they are downloading; beyond that many a busy URL goes
// unnoticed, which costs only the warning: their directories are never touched.
constexpr std::size_t kMaxLiveRuns = 32;

// A file of any of these names would be the slot's own file.
bool IsReserved(const QString& name)
{
    return name == QLatin1String(kValidatorFile) || name == QLatin1String(kLockFile) ||
           name == QLatin1String(kValidatorNew);
}

int OpenDirAt(int dirFd, const QByteArray& name)
{
    return ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why a directory this user would keep bytes in is not safe for it; empty when it is.
QString Untrusted(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return QStringLiteral("cannot be examined");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("can be written by other users");
    return {};
}

// `name` in `parentFd`, made (mode 0700) when missing; -1 and `why` when it is not this user's
// alone (`untrusted` set) or cannot be made or opened.
int OpenPrivateDir(int parentFd, const QByteArray& name, QString* why, bool* untrusted = nullptr)
{
    if (untrusted != nullptr)
        *untrusted = false;
    if (::mkdirat(parentFd, name.constData(), 0700) != 0 && errno != EEXIST) {
        *why = QStringLiteral("cannot be created: ") + QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int fd = OpenDirAt(parentFd, name);
    if (fd < 0) {
        *why = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("is not a directory")
                                                  : QStringLiteral("cannot be opened: ") +
                                                        QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    *why = Untrusted(fd);
    if (!why->isEmpty()) {
        if (untrusted != nullptr)
            *untrusted = true;
        ::close(fd);
        return -1;
    }
    return fd;
}

// The names in the directory open as `dirFd`, but "." and "..".
QList<QByteArray> EntriesAt(int dirFd)
{
    QList<QByteArray> names;
    const int copy = ::dup(dirFd);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

// The one regular file beside the slot's own; its name is the one the file is placed under.
QByteArray BytesName(int slotFd, qint64* size)
{
    for (const QByteArray& name : EntriesAt(slotFd)) {
        if (IsReserved(QFile::decodeName(name)))
            continue;
        struct stat info {};
        if (::fstatat(slotFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            *size = info.st_size;
            return name;
        }
    }
    return {};
}

// `name` in `dirFd` and, for a directory, everything below it, never through a symbolic link.
bool RemoveAt(int dirFd, const QByteArray& name, int depth = 0)
{
    if (::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    const int fd = OpenDirAt(dirFd, name);
    if (fd < 0)
        return false;
    bool removed = depth < kMaxDepth;
    for (const QByteArray& child : removed ? EntriesAt(fd) : QList<QByteArray>())
        removed = RemoveAt(fd, child, depth + 1) && removed;
    ::close(fd);
    return removed && ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0;
}

// Empties the slot.
void ClearAt(int slotFd)
{
    for (const QByteArray& name : EntriesAt(slotFd))
        RemoveAt(slotFd, name);
}

// False when the file is missing, not a regular file, too long, or not one line of ours.
bool ReadStateAt(int slotFd, QString* validator, qint64* total)
{
    // O_NONBLOCK: a FIFO under the name must not hang the run; it is refused below.
    const int fd = ::openat(slotFd, kValidatorFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    QByteArray text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxStateBytes) {
        text.resize(static_cast<int>(kMaxStateBytes + 1));
        const ssize_t got = ::read(fd, text.data(), static_cast<size_t>(text.size()));
        text.resize(got > 0 ? static_cast<int>(got) : 0);
    }
    ::close(fd);
    return !text.isEmpty() && text.size() <= kMaxStateBytes && PartialStore::ParseState(text, validator, total);
}

bool IsRunName(const QByteArray& name)
{
    return name.startsWith(kRunPrefix);
}

} // namespace

PartialStore::Record::Record(int runFd, const QByteArray& key, bool made, bool stateOnDisk)
    : m_runFd(runFd), m_key(key), m_made(made), m_stateOnDisk(stateOnDisk)
{}

bool PartialStore::Record::Ensure()
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    return EnsureLocked();
}

bool PartialStore::Record::EnsureLocked()
{
    if (!m_made && (::mkdirat(m_runFd, m_key.constData(), 0700) == 0 || errno == EEXIST))
        m_made = true;
    return m_made;
}

void PartialStore::Record::Write(const QString& validator, qint64 total)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_written = true;
    m_validator = IsSafeValidator(validator) ? validator : QString();
    m_total = total;
    if (!EnsureLocked() || !WriteState(m_validator, m_total))
        LOG(WARNING) << "Cannot keep the validator of a download; a later run will fetch it whole";
}

bool PartialStore::Record::WriteState(const QString& validator, qint64 total)
{
    const QByteArray line =
        QByteArray::number(total) + ' ' + (IsSafeValidator(validator) ? validator.toLatin1() : "") + '\n';
    const QByteArray target = m_key + '/' + kValidatorFile;
    const auto put = [&](const QByteArray& name, int flags) {
        const int fd = ::openat(m_runFd, name.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags,
                                0600);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size();
        if (::close(fd) != 0 || !written) {
            ::unlinkat(m_runFd, name.constData(), 0);
            return false;
        }
        return true;
    };
    // The first line goes straight in: no byte of the body is kept before it, so a run killed
    // while writing it leaves nothing a half line could mislead about.
    if (!m_stateOnDisk) {
        if (put(target, O_EXCL)) {
            m_stateOnDisk = true;
            return true;
        }
        if (errno != EEXIST)
            return false;
        m_stateOnDisk = true;
    }
    // Bytes may be there by now: the line they are continued against changes in one rename.
    const QByteArray temporary = m_key + '/' + kValidatorNew;
    return put(temporary, O_TRUNC) && ::renameat(m_runFd, temporary.constData(), m_runFd, target.constData()) == 0;
}

bool PartialStore::Record::Last(QString* validator, qint64* total) const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    *validator = m_validator;
    *total = m_total;
    return m_written;
}

void PartialStore::Record::Keep(const QString& validator, qint64 total)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_made)
        return;
    const int slotFd = OpenDirAt(m_runFd, m_key);
    qint64 size = 0;
    const bool bytes = slotFd >= 0 && !BytesName(slotFd, &size).isEmpty() && size > 0;
    if (slotFd >= 0)
        ::close(slotFd);
    if (!bytes)
        RemoveLocked();
    else if (!WriteState(validator, total))
        LOG(WARNING) << "Cannot keep the validator of an unfinished download; a later run will fetch it whole";
}

void PartialStore::Record::Drop()
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    RemoveLocked();
}

void PartialStore::Record::RemoveLocked()
{
    if (!m_made)
        return;
    // Mostly the validator is all that is left once the file has gone to its place.
    if (m_stateOnDisk)
        ::unlinkat(m_runFd, (m_key + '/' + kValidatorFile).constData(), 0);
    if (::unlinkat(m_runFd, m_key.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        RemoveAt(m_runFd, m_key);
    m_made = false;
    m_stateOnDisk = false;
}

PartialStore::PartialStore(const QString& outputDir, const QString& fallbackDir)
    : m_outputDir(outputDir), m_fallbackDir(fallbackDir)
{}

PartialStore::~PartialStore()
{
    for (const int fd : m_liveRuns)
        ::close(fd);
    if (m_runFd >= 0) {
        // Still locked while it goes, so that no run starting now takes it meanwhile; the lock
        // file goes last, so that a directory left with bytes is still found as a dead run's.
        const QList<QByteArray> left = EntriesAt(m_runFd);
        if (left.isEmpty() || left == QList<QByteArray>{kLockFile}) {
            ::unlinkat(m_runFd, kLockFile, 0);
            ::unlinkat(m_rootFd, m_runName.toLatin1().constData(), AT_REMOVEDIR);
        }
        m_runLock.reset();
        ::close(m_runFd);
        // The root goes with its last run; it stays while another's is in it.
        if (m_rootParentFd >= 0)
            ::unlinkat(m_rootParentFd, QFile::encodeName(m_rootName).constData(), AT_REMOVEDIR);
    }
    ForgetRoot();
}

QString PartialStore::RunDir() const
{
    return m_runFd >= 0 ? QDir(m_rootPath).filePath(m_runName) : QString();
}

bool PartialStore::IsSafeValidator(const QString& validator)
{
    if (validator.size() > kMaxValidatorChars)
        return false;
    for (const QChar c : validator) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || u > 0xff)
            return false;
    }
    return true;
}

bool PartialStore::ParseState(const QByteArray& text, QString* validator, qint64* total)
{
    QByteArray line = text;
    if (line.endsWith('\n'))
        line.chop(1);
    for (const char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return false;
    }
    *total = -1;
    const int space = line.indexOf(' ');
    bool number = false;
    const qint64 given = space > 0 ? line.left(space).toLongLong(&number) : 0;
    if (number && given >= -1) {
        *total = given;
        line = line.mid(space + 1);
    }
    *validator = QString::fromLatin1(line.trimmed());
    return validator->size() <= kMaxValidatorChars;
}

int PartialStore::RootFd() const
{
    if (m_rootChosen)
        return m_rootFd;
    m_rootChosen = true;
    const QString own = QDir(m_outputDir).filePath(QLatin1String(kRootName));
    QString why;
    // Only a root others could have planted or could change goes to the private one; one that
    // cannot be made at all leaves the downloads to the run's own directory.
    bool untrusted = false;
    const int outFd = ::open(QFile::encodeName(m_outputDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (outFd < 0) {
        why = QStringLiteral("cannot be opened");
    } else {
        struct stat out {};
        // Others who may write to the output directory could swap the root for their own between
        // this check and a later open by name; the sticky bit keeps them from it.
        const bool othersWrite = ::fstat(outFd, &out) != 0 || ((out.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                                                               (out.st_mode & S_ISVTX) == 0);
        const bool foreignParent = out.st_uid != ::geteuid() && out.st_uid != 0;
        if (othersWrite || foreignParent) {
            why = QStringLiteral("would be in a directory that other users can change");
            untrusted = true;
        } else {
            m_rootFd = OpenPrivateDir(outFd, kRootName, &why, &untrusted);
            if (m_rootFd >= 0) {
                m_rootParentFd = outFd;
                m_rootName = QString::fromLatin1(kRootName);
                m_rootPath = own;
                return m_rootFd;
            }
        }
        ::close(outFd);
    }
    if (untrusted && !m_fallbackDir.isEmpty() && QDir().mkpath(m_fallbackDir)) {
        const int baseFd = ::open(QFile::encodeName(m_fallbackDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QString fallbackWhy;
        const int parentFd = baseFd >= 0 ? OpenPrivateDir(baseFd, kFallbackRootName, &fallbackWhy) : -1;
        if (baseFd >= 0)
            ::close(baseFd);
        const QString canonical = QFileInfo(m_outputDir).canonicalFilePath();
        const QByteArray name =
            QCryptographicHash::hash(QFile::encodeName(canonical.isEmpty() ? m_outputDir : canonical),
                                     QCryptographicHash::Sha1)
                .toHex();
        m_rootFd = parentFd >= 0 ? OpenPrivateDir(parentFd, name, &fallbackWhy) : -1;
        if (m_rootFd >= 0) {
            m_rootParentFd = parentFd;
            m_rootName = QString::fromLatin1(name);
            m_rootPath = QDir(QDir(m_fallbackDir).filePath(QLatin1String(kFallbackRootName)))
                             .filePath(QString::fromLatin1(name));
            if (!std::exchange(m_warned, true))
                LOG(WARNING) << own.toStdString() << " " << why.toStdString() << "; keeping unfinished downloads in "
                             << m_rootPath.toStdString() << " instead";
            return m_rootFd;
        }
        if (parentFd >= 0)
            ::close(parentFd);
    }
    if (!std::exchange(m_warned, true))
        LOG(WARNING) << own.toStdString() << " " << why.toStdString()
                     << "; unfinished downloads are not kept for a later run";
    return -1;
}

void PartialStore::ForgetRoot() const
{
    if (m_rootFd >= 0)
        ::close(m_rootFd);
    if (m_rootParentFd >= 0)
        ::close(m_rootParentFd);
    m_rootFd = -1;
    m_rootParentFd = -1;
    m_rootChosen = false;
    m_rootName.clear();
}

void PartialStore::TakeOverDeadRuns(int rootFd) const
{
    for (const QByteArray& name : EntriesAt(rootFd)) {
        if (!IsRunName(name))
            continue;
        const int fd = OpenDirAt(rootFd, name);
        if (fd < 0)
            continue;
        if (!Untrusted(fd).isEmpty()) {
            ::close(fd);
            continue;
        }
        FileLock::Outcome outcome = FileLock::Outcome::Failed;
        std::unique_ptr<FileLock> lock = FileLock::TryLockAt(fd, kLockFile, false, &outcome);
        if (lock && m_runFd < 0) {
            m_runFd = fd;
            m_runName = QString::fromLatin1(name);
            m_runLock = std::move(lock);
            continue;
        }
        if (lock) {
            // Another dead run's bytes join this run's; of two for one URL, the one here stays.
            for (const QByteArray& entry : EntriesAt(fd)) {
                if (entry != kLockFile && ::renameat(fd, entry.constData(), m_runFd, entry.constData()) != 0)
                    RemoveAt(fd, entry);
            }
            ::unlinkat(fd, kLockFile, 0);
            ::unlinkat(rootFd, name.constData(), AT_REMOVEDIR);
        } else if (outcome == FileLock::Outcome::Held && m_liveRuns.size() < kMaxLiveRuns) {
            m_liveRuns.push_back(fd);
            continue;
        } else if (outcome == FileLock::Outcome::Failed) {
            // No lock file: a run that died making its directory, or one making it now, which
            // then makes another; only an empty one goes.
            ::unlinkat(rootFd, name.constData(), AT_REMOVEDIR);
        }
        ::close(fd);
    }
    if (m_runFd >= 0) {
        for (const QByteArray& entry : EntriesAt(m_runFd)) {
            if (entry != kLockFile)
                m_left.insert(entry);
        }
    }
}

bool PartialStore::MakeRun(int rootFd) const
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QByteArray name = kRunPrefix + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
        if (::mkdirat(rootFd, name.constData(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        const int fd = OpenDirAt(rootFd, name);
        FileLock::Outcome outcome = FileLock::Outcome::Failed;
        std::unique_ptr<FileLock> lock = fd >= 0 ? FileLock::TryLockAt(fd, kLockFile, true, &outcome) : nullptr;
        if (lock) {
            m_runFd = fd;
            m_runName = QString::fromLatin1(name);
            m_runLock = std::move(lock);
            return true;
        }
        // A run starting meanwhile took the new directory, still without its lock file, for one
        // a dead run left, and removed it: draw another name.
        if (fd >= 0)
            ::close(fd);
        ::unlinkat(rootFd, name.constData(), AT_REMOVEDIR);
        errno = EAGAIN;
    }
    return false;
}

bool PartialStore::OpenRun() const
{
    if (m_runTried)
        return m_runFd >= 0;
    m_runTried = true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int rootFd = RootFd();
        if (rootFd < 0)
            return false;
        TakeOverDeadRuns(rootFd);
        if (m_runFd >= 0 || MakeRun(rootFd))
            return true;
        if (errno != ENOENT)
            break;
        // Another run's end removed the root between its opening and now.
        for (const int fd : m_liveRuns)
            ::close(fd);
        m_liveRuns.clear();
        ForgetRoot();
    }
    LOG(WARNING) << "Cannot make a directory in " << m_rootPath.toStdString() << ": "
                 << std::strerror(errno) << "; unfinished downloads are not kept for a later run";
    return false;
}

PartialStore::Slot PartialStore::Prepare(const QUrl& url, const QString& name, bool continueAsked,
                                         const QString& existing) const
{
    if (IsReserved(name) || name.contains(QLatin1Char('/')))
        return {};
    if (!OpenRun())
        return {};
    const QByteArray key =
        QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha1).toHex();
    const QString dir = QDir(RunDir()).filePath(QString::fromLatin1(key));
    Slot slot;
    slot.file = QDir(dir).filePath(name);
    if (!m_left.remove(key)) {
        // Nothing of it is here, and most downloads are not in another run's hands either.
        for (const int fd : m_liveRuns) {
            struct stat info {};
            if (::fstatat(fd, key.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                Slot busy;
                busy.busy = true;
                return busy;
            }
        }
        // Nothing is made yet: an answer with no body to keep (a 304) leaves no trace here.
        slot.record = std::make_shared<Record>(m_runFd, key, false, false);
    } else {
        slot.record = std::make_shared<Record>(m_runFd, key, true, true);
        const int slotFd = OpenDirAt(m_runFd, key);
        QString validator;
        qint64 total = -1;
        // Whatever else is in the file, it is not sent: such bytes are continued only as -c takes them.
        if (slotFd < 0 || !ReadStateAt(slotFd, &validator, &total))
            validator.clear();
        qint64 leftSize = 0;
        const QByteArray left = slotFd >= 0 ? BytesName(slotFd, &leftSize) : QByteArray();
        // Bytes past the size they belong to are of no version of the file.
        const bool fits = total < 0 || leftSize <= total;
        if (!left.isEmpty() && leftSize > 0 && fits && (!validator.isEmpty() || continueAsked)) {
            ::close(slotFd);
            // Under the name it was started with, which a redirection may have given it.
            slot.file = QDir(dir).filePath(QFile::decodeName(left));
            slot.validator = validator;
            slot.total = validator.isEmpty() ? -1 : total;
            slot.size = leftSize;
            return slot;
        }
        if (slotFd >= 0) {
            ClearAt(slotFd);
            ::close(slotFd);
        } else {
            RemoveAt(m_runFd, key);
        }
    }
    const QFileInfo existingInfo(existing);
    if (continueAsked && !existing.isEmpty() && existingInfo.isFile() && existingInfo.size() > 0) {
        if (!slot.record->Ensure() || !QFile::copy(existing, slot.file)) {
            LOG(WARNING) << "Cannot copy " << existing.toStdString() << " to continue it; downloading it whole";
            QFile::remove(slot.file);
            return slot;
        }
        slot.size = QFileInfo(slot.file).size();
    }
    return slot;
}

} // namespace Brenvik::Fetch
