#include "tools/cache/PartialStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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
// Far more than any ETag or date; a file longer than that is not one this program wrote.
constexpr qint64 kMaxStateBytes = 4096;
constexpr int kMaxValidatorChars = 1024;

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

// Empties the slot but for its lock file.
void ClearAt(int slotFd, const QString& slotPath)
{
    for (const QByteArray& name : EntriesAt(slotFd)) {
        if (name == kLockFile)
            continue;
        if (::unlinkat(slotFd, name.constData(), 0) != 0 && errno == EISDIR)
            QDir(QDir(slotPath).filePath(QFile::decodeName(name))).removeRecursively();
    }
}

bool WriteStateAt(int slotFd, const QString& validator, qint64 total)
{
    const QByteArray line =
        QByteArray::number(total) + ' ' + (PartialStore::IsSafeValidator(validator) ? validator.toLatin1() : "") + '\n';
    const int fd = ::openat(slotFd, kValidatorNew, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, line.constData(), static_cast<size_t>(line.size())) == line.size();
    if (::close(fd) != 0 || !written) {
        ::unlinkat(slotFd, kValidatorNew, 0);
        return false;
    }
    return ::renameat(slotFd, kValidatorNew, slotFd, kValidatorFile) == 0;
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

} // namespace

PartialStore::Record::~Record()
{
    ::close(m_slotFd);
}

void PartialStore::Record::Write(const QString& validator, qint64 total)
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_written = true;
    m_validator = IsSafeValidator(validator) ? validator : QString();
    m_total = total;
    if (!WriteStateAt(m_slotFd, m_validator, m_total))
        LOG(WARNING) << "Cannot keep the validator of a download; a later run will fetch it whole";
}

bool PartialStore::Record::Last(QString* validator, qint64* total) const
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    *validator = m_validator;
    *total = m_total;
    return m_written;
}

PartialStore::PartialStore(const QString& outputDir, const QString& fallbackDir)
    : m_outputDir(outputDir), m_fallbackDir(fallbackDir)
{}

PartialStore::~PartialStore()
{
    ForgetRoot();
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

QString PartialStore::SlotKey(const QUrl& url) const
{
    return QString::fromLatin1(
        QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha1).toHex());
}

PartialStore::Slot PartialStore::Prepare(const QUrl& url, const QString& name, bool continueAsked,
                                         const QString& existing) const
{
    if (IsReserved(name) || name.contains(QLatin1Char('/')))
        return {};
    int rootFd = RootFd();
    if (rootFd < 0)
        return {};
    const QString key = SlotKey(url);
    const QByteArray keyBytes = key.toLatin1();
    std::unique_ptr<FileLock> lock;
    int slotFd = -1;
    // Made by this call: no earlier run's bytes or validator are in it, so nothing is read. Most
    // slots are new, and each look into one costs a small download a share of its time.
    bool fresh = false;
    // Another run that drops the slot, or the root, meanwhile removes it under this one's feet.
    for (int attempt = 0; attempt < 3 && !lock; ++attempt) {
        fresh = ::mkdirat(rootFd, keyBytes.constData(), 0700) == 0;
        if (!fresh && errno == ENOENT) {
            ForgetRoot();
            if ((rootFd = RootFd()) < 0)
                return {};
            continue;
        }
        slotFd = OpenDirAt(rootFd, keyBytes);
        if (slotFd < 0) {
            if (errno == ENOENT)
                continue;
            LOG(WARNING) << "Cannot open " << QDir(m_rootPath).filePath(key).toStdString()
                         << "; the download cannot be continued later";
            return {};
        }
        const QString why = Untrusted(slotFd);
        if (!why.isEmpty()) {
            ::close(slotFd);
            LOG(WARNING) << QDir(m_rootPath).filePath(key).toStdString() << " " << why.toStdString()
                         << "; the download cannot be continued later";
            return {};
        }
        FileLock::Outcome outcome = FileLock::Outcome::Failed;
        lock = FileLock::TryLockAt(slotFd, kLockFile, true, &outcome);
        if (outcome == FileLock::Outcome::Held) {
            ::close(slotFd);
            Slot busy;
            busy.busy = true;
            return busy;
        }
        if (!lock) {
            ::close(slotFd);
            slotFd = -1;
        }
    }
    if (!lock) {
        LOG(WARNING) << "Cannot lock " << QDir(m_rootPath).filePath(key).toStdString()
                     << "; the download cannot be continued later";
        return {};
    }

    const QString dir = QDir(m_rootPath).filePath(key);
    Slot slot;
    slot.file = QDir(dir).filePath(name);
    slot.lock = std::move(lock);
    slot.record = std::make_shared<Record>(slotFd);
    if (fresh && !continueAsked)
        return slot;
    QString validator;
    qint64 total = -1;
    // Whatever else is in the file, it is not sent: such bytes are continued only as -c takes them.
    if (!ReadStateAt(slotFd, &validator, &total))
        validator.clear();
    qint64 leftSize = 0;
    const QByteArray left = BytesName(slotFd, &leftSize);
    // Bytes past the size they belong to are of no version of the file.
    const bool fits = total < 0 || leftSize <= total;
    if (!left.isEmpty() && leftSize > 0 && fits && (!validator.isEmpty() || continueAsked)) {
        // Under the name it was started with, which a redirection may have given it.
        slot.file = QDir(dir).filePath(QFile::decodeName(left));
        slot.validator = validator;
        slot.total = validator.isEmpty() ? -1 : total;
        slot.size = leftSize;
        return slot;
    }
    ClearAt(slotFd, dir);
    const QFileInfo existingInfo(existing);
    if (continueAsked && !existing.isEmpty() && existingInfo.isFile() && existingInfo.size() > 0) {
        if (!QFile::copy(existing, slot.file)) {
            LOG(WARNING) << "Cannot copy " << existing.toStdString() << " to continue it; downloading it whole";
            QFile::remove(slot.file);
            return slot;
        }
        slot.size = QFileInfo(slot.file).size();
    }
    return slot;
}

void PartialStore::Keep(const QUrl& url, const QString& validator, qint64 total) const
{
    const int rootFd = RootFd();
    if (rootFd < 0)
        return;
    const int slotFd = OpenDirAt(rootFd, SlotKey(url).toLatin1());
    if (slotFd < 0)
        return;
    qint64 size = 0;
    const bool bytes = !BytesName(slotFd, &size).isEmpty() && size > 0;
    if (bytes && !WriteStateAt(slotFd, validator, total))
        LOG(WARNING) << "Cannot keep the validator of " << QDir(m_rootPath).filePath(SlotKey(url)).toStdString();
    ::close(slotFd);
    if (!bytes)
        Drop(url);
}

void PartialStore::Drop(const QUrl& url) const
{
    const int rootFd = RootFd();
    if (rootFd < 0)
        return;
    const QString key = SlotKey(url);
    const int slotFd = OpenDirAt(rootFd, key.toLatin1());
    if (slotFd >= 0) {
        ClearAt(slotFd, QDir(m_rootPath).filePath(key));
        ::unlinkat(slotFd, kLockFile, 0);
        ::close(slotFd);
    }
    ::unlinkat(rootFd, key.toLatin1().constData(), AT_REMOVEDIR);
    // The root goes with its last slot; it stays while another URL's is in it.
    if (m_rootParentFd >= 0 && ::unlinkat(m_rootParentFd, QFile::encodeName(m_rootName).constData(), AT_REMOVEDIR) == 0)
        ForgetRoot();
}

} // namespace Brenvik::Fetch
