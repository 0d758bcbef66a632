#include "tools/cache/PartialStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <glog/logging.h>

#include <utility>

namespace Brenvik::Fetch {

namespace {

const char kValidatorFile[] = "validator";
const char kLockFile[] = ".lock";
// Far more than any ETag or date; a file of another name left there is not read whole.
constexpr qint64 kMaxValidatorBytes = 4096;

// A file of either name would be the slot's own file.
bool IsReserved(const QString& name)
{
    return name == QLatin1String(kValidatorFile) || name == QLatin1String(kLockFile);
}

} // namespace

PartialStore::PartialStore(const QString& outputDir)
    : m_root(QDir(outputDir).filePath(QStringLiteral(".brenvik-fetch-partial")))
{}

QString PartialStore::SlotDir(const QUrl& url) const
{
    const QByteArray key =
        QCryptographicHash::hash(url.toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha1);
    return QDir(m_root).filePath(QString::fromLatin1(key.toHex()));
}

QString PartialStore::BytesFile(const QString& dir)
{
    // The one entry beside the validator; its name is the one the file is placed under.
    const QStringList names = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!IsReserved(name))
            return QDir(dir).filePath(name);
    }
    return {};
}

void PartialStore::Clear(const QString& dir)
{
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() == QLatin1String(kLockFile))
            continue;
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

PartialStore::Slot PartialStore::Prepare(const QUrl& url, const QString& name, bool continueAsked,
                                         const QString& existing) const
{
    if (IsReserved(name))
        return {};
    const QString dir = SlotDir(url);
    std::unique_ptr<FileLock> lock;
    // Made by this call: no earlier run's bytes or validator are in it, so nothing is read. Most
    // slots are new, and each look into one costs a small download a share of its time.
    bool fresh = false;
    // Another run that drops the slot meanwhile removes the directory under this one's feet.
    for (int attempt = 0; attempt < 3 && !lock; ++attempt) {
        fresh = QDir().mkdir(dir) || (!QFileInfo::exists(m_root) && QDir().mkpath(m_root) && QDir().mkdir(dir));
        if (!fresh && !QFileInfo(dir).isDir()) {
            LOG(WARNING) << "Cannot create " << dir.toStdString() << "; the download cannot be continued later";
            return {};
        }
        FileLock::Outcome outcome = FileLock::Outcome::Failed;
        lock = FileLock::TryLockIn(dir, kLockFile, true, &outcome);
        if (outcome == FileLock::Outcome::Held) {
            Slot busy;
            busy.busy = true;
            return busy;
        }
        if (outcome == FileLock::Outcome::Failed && QFileInfo(dir).isDir()) {
            LOG(WARNING) << "Cannot lock " << dir.toStdString() << "; the download cannot be continued later";
            return {};
        }
    }
    if (!lock)
        return {};

    Slot slot;
    slot.file = QDir(dir).filePath(name);
    slot.lock = std::move(lock);
    if (fresh && !continueAsked)
        return slot;
    QFile validatorFile(QDir(dir).filePath(QLatin1String(kValidatorFile)));
    QString validator;
    if (validatorFile.open(QIODevice::ReadOnly))
        validator = QString::fromLatin1(validatorFile.read(kMaxValidatorBytes).trimmed());
    const QString left = BytesFile(dir);
    const QFileInfo leftInfo(left);
    if (!left.isEmpty() && leftInfo.isFile() && !leftInfo.isSymLink() && leftInfo.size() > 0 &&
        (!validator.isEmpty() || continueAsked)) {
        // Under the name it was started with, which a redirection may have given it.
        slot.file = left;
        slot.validator = validator;
        slot.size = QFileInfo(slot.file).size();
        return slot;
    }
    Clear(dir);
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

void PartialStore::Keep(const QUrl& url, const QString& validator) const
{
    const QString dir = SlotDir(url);
    const QString bytes = BytesFile(dir);
    if (bytes.isEmpty() || QFileInfo(bytes).size() == 0) {
        Drop(url);
        return;
    }
    QSaveFile file(QDir(dir).filePath(QLatin1String(kValidatorFile)));
    if (!file.open(QIODevice::WriteOnly) || file.write(validator.toLatin1() + '\n') < 0 || !file.commit())
        LOG(WARNING) << "Cannot keep the validator of " << bytes.toStdString();
}

void PartialStore::Drop(const QUrl& url) const
{
    QDir(SlotDir(url)).removeRecursively();
    // The parent goes with its last slot; it stays while another URL's is in it.
    QDir().rmdir(m_root);
}

} // namespace Brenvik::Fetch
