#include "tools/cache/PartialStore.h"

#include "tests/support/PrintQString.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using Brenvik::Fetch::PartialStore;

const QUrl kUrl("http://127.0.0.1:9/file.bin");

bool Append(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

QByteArray Read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

class PartialStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_out.isValid()); }

    QTemporaryDir m_out;
    PartialStore m_store{m_out.path()};
};

// A second taker stands for another process: flock locks belong to the open file, not the process.
TEST_F(PartialStoreTest, ASlotInUseIsNeitherContinuedNorClearedByAnotherTaker)
{
    PartialStore::Slot first = m_store.Prepare(kUrl, "file.bin", false, {});
    ASSERT_FALSE(first.file.isEmpty());
    ASSERT_TRUE(first.lock);
    ASSERT_TRUE(Append(first.file, "first part"));

    for (const bool continueAsked : {false, true}) {
        SCOPED_TRACE(continueAsked ? "-c" : "without -c");
        const PartialStore::Slot second = m_store.Prepare(kUrl, "file.bin", continueAsked, {});
        EXPECT_TRUE(second.busy);
        EXPECT_EQ(second.file, QString());
        EXPECT_FALSE(second.lock);
        EXPECT_EQ(Read(first.file), "first part");
    }

    m_store.Keep(kUrl, "\"v1\"", -1);
    first.lock.reset();
    const PartialStore::Slot next = m_store.Prepare(kUrl, "file.bin", false, {});
    EXPECT_FALSE(next.busy);
    EXPECT_EQ(next.file, first.file);
    EXPECT_EQ(next.size, qint64(10)) << "a released slot is continued";
    EXPECT_EQ(next.validator, "\"v1\"");
}

TEST_F(PartialStoreTest, AFileNamedAsTheSlotsOwnFilesGetsNoSlot)
{
    for (const char* name : {"validator", ".lock"}) {
        SCOPED_TRACE(name);
        const PartialStore::Slot slot = m_store.Prepare(kUrl, name, false, {});
        EXPECT_EQ(slot.file, QString());
        EXPECT_FALSE(slot.busy);
        EXPECT_FALSE(slot.lock);
    }
}

// What an earlier run, or someone else, left beside the bytes: only one short printable line is
// ever sent back as a validator, and bytes whose validator is refused are not continued.
TEST_F(PartialStoreTest, ValidatorFileIsReadAsUntrustedInput)
{
    const auto write = [](const QString& text) {
        return [text](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(text.toLatin1()) == text.size();
        };
    };
    struct Case {
        const char* what;
        std::function<bool(const QString& path)> plant;
        const char* validator; // what Prepare gives back; nullptr: refused, the bytes are not continued
        qint64 total;
    };
    const Case cases[] = {
        {"total and ETag", write("1000 \"v1\"\n"), "\"v1\"", 1000},
        {"total and date", write("1000 Wed, 21 Oct 2015 07:28:00 GMT\n"), "Wed, 21 Oct 2015 07:28:00 GMT", 1000},
        {"an older run's validator alone", write("\"v1\"\n"), "\"v1\"", -1},
        {"CR LF and a header", write("1000 \"v1\"\r\nX-Evil: 1\n"), nullptr, -1},
        {"a bare CR", write("\"a\rX-Evil: 1\""), nullptr, -1},
        {"two lines", write("1000 \"v1\"\n2000 \"v2\"\n"), nullptr, -1},
        {"a NUL", write(QString("\"v") + QChar(0) + "1\""), nullptr, -1},
        {"too long", write("1000 \"" + QString(5000, 'a') + "\"\n"), nullptr, -1},
        {"a FIFO", [](const QString& path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
         nullptr, -1},
        {"a symlink to a validator elsewhere",
         [](const QString& path) {
             const QString target = path + ".elsewhere";
             QFile file(target);
             return file.open(QIODevice::WriteOnly) && file.write("1000 \"v1\"\n") > 0 && QFile::link(target, path);
         },
         nullptr, -1},
        {"a directory", [](const QString& path) { return QDir().mkdir(path); }, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartialStore::Slot first = m_store.Prepare(kUrl, "file.bin", false, {});
        ASSERT_FALSE(first.file.isEmpty());
        ASSERT_TRUE(Append(first.file, "first part"));
        const QString validatorPath = QFileInfo(first.file).dir().filePath("validator");
        ASSERT_TRUE(c.plant(validatorPath));
        first.lock.reset();

        // Bounded by the test's own wait: a FIFO opened blocking would hang here.
        PartialStore::Slot next = m_store.Prepare(kUrl, "file.bin", false, {});
        ASSERT_FALSE(next.file.isEmpty());
        if (c.validator != nullptr) {
            EXPECT_EQ(next.validator, QString(c.validator));
            EXPECT_EQ(next.total, c.total);
            EXPECT_EQ(next.size, qint64(10));
        } else {
            EXPECT_EQ(next.validator, QString());
            EXPECT_EQ(next.size, qint64(0)) << "bytes whose validator is refused are fetched again";
            EXPECT_FALSE(QFileInfo::exists(first.file));
        }
        next.lock.reset();
        m_store.Drop(kUrl);
    }
}

TEST_F(PartialStoreTest, RecordKeepsValidatorAndTotalBeforeTheRunEnds)
{
    PartialStore::Slot first = m_store.Prepare(kUrl, "file.bin", false, {});
    ASSERT_TRUE(first.record);
    // As the downloader's callback does once the headers are in, before any body byte.
    first.record->Write("\"v2\"", 1000);
    ASSERT_TRUE(Append(first.file, "first part"));
    // A killed run: no Keep, only the lock goes.
    first.lock.reset();
    first.record.reset();

    const PartialStore::Slot next = m_store.Prepare(kUrl, "file.bin", false, {});
    EXPECT_EQ(next.validator, "\"v2\"");
    EXPECT_EQ(next.total, qint64(1000));
    EXPECT_EQ(next.size, qint64(10));
}

TEST_F(PartialStoreTest, RecordRefusesAValidatorWithControlBytes)
{
    PartialStore::Slot first = m_store.Prepare(kUrl, "file.bin", false, {});
    ASSERT_TRUE(first.record);
    first.record->Write("\"a\rX-Evil: 1\"", 1000);
    QString validator;
    qint64 total = 0;
    ASSERT_TRUE(first.record->Last(&validator, &total));
    EXPECT_EQ(validator, QString());
    EXPECT_EQ(Read(QFileInfo(first.file).dir().filePath("validator")), "1000 \n");
}

TEST_F(PartialStoreTest, BytesLongerThanTheirFileAreNotContinued)
{
    PartialStore::Slot first = m_store.Prepare(kUrl, "file.bin", false, {});
    first.record->Write("\"v1\"", 4);
    ASSERT_TRUE(Append(first.file, "first part"));
    first.lock.reset();
    const PartialStore::Slot next = m_store.Prepare(kUrl, "file.bin", false, {});
    EXPECT_EQ(next.size, qint64(0));
    EXPECT_EQ(next.validator, QString());
}

// Where the partial root is, by who may write to the output directory and the root.
class PartialRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(Out()));
    }
    QString Out() const { return m_dir.filePath("out"); }
    QString Fallback() const { return m_dir.filePath("xdg"); }
    QString OwnRoot() const { return m_dir.filePath("out/.brenvik-fetch-partial"); }

    QTemporaryDir m_dir;
};

TEST_F(PartialRootTest, RootIsInTheOutputDirectoryOnlyWhenNobodyElseCanChangeIt)
{
    struct Case {
        const char* what;
        mode_t outMode;
        int rootMode; // -1: no root there yet
        bool own;     // the output directory's root is used
    };
    const Case cases[] = {
        {"a private output directory", 0700, -1, true},
        {"a sticky shared directory, no root yet", 01777, -1, true},
        {"a sticky shared directory, this user's root", 01777, 0700, true},
        {"an older run's root readable by all", 0755, 0755, true},
        {"a root anyone may write to", 01777, 0777, false},
        {"a root the group may write to", 0755, 0770, false},
        {"a shared directory without the sticky bit", 0777, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(OwnRoot()).removeRecursively();
        QDir(Fallback()).removeRecursively();
        ASSERT_EQ(::chmod(QFile::encodeName(Out()).constData(), c.outMode), 0);
        if (c.rootMode >= 0) {
            ASSERT_TRUE(QDir().mkdir(OwnRoot()));
            ASSERT_EQ(::chmod(QFile::encodeName(OwnRoot()).constData(), static_cast<mode_t>(c.rootMode)), 0);
        }
        const PartialStore store(Out(), Fallback());
        const PartialStore::Slot slot = store.Prepare(kUrl, "file.bin", false, {});
        ASSERT_FALSE(slot.file.isEmpty());
        const QString expectedRoot =
            c.own ? OwnRoot()
                  : Fallback() + "/brenvik-fetch-partial/" +
                        QCryptographicHash::hash(QFile::encodeName(QFileInfo(Out()).canonicalFilePath()),
                                                 QCryptographicHash::Sha1)
                            .toHex();
        EXPECT_EQ(store.Root(), expectedRoot);
        EXPECT_TRUE(slot.file.startsWith(expectedRoot + "/")) << slot.file.toStdString();
        if (c.own && c.rootMode < 0) {
            EXPECT_EQ(QFileInfo(OwnRoot()).permissions() & (QFile::WriteGroup | QFile::WriteOther), 0)
                << "made for this user alone";
        }
    }
}

TEST_F(PartialRootTest, ARootThatCannotBeMadeLeavesTheDownloadToTheRunsOwnDirectory)
{
    QFile blocker(OwnRoot());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    const PartialStore store(Out(), Fallback());
    EXPECT_EQ(store.Prepare(kUrl, "file.bin", false, {}).file, QString());
    EXPECT_FALSE(QFileInfo::exists(Fallback())) << "the private root is for roots others could change";
}

TEST_F(PartialRootTest, NothingIsKeptWhenNeitherRootCanBeTrusted)
{
    ASSERT_TRUE(QDir().mkdir(OwnRoot()));
    ASSERT_EQ(::chmod(QFile::encodeName(OwnRoot()).constData(), 0777), 0);
    const PartialStore store(Out());
    const PartialStore::Slot slot = store.Prepare(kUrl, "file.bin", false, {});
    EXPECT_EQ(slot.file, QString());
    EXPECT_FALSE(slot.busy);
    EXPECT_EQ(QDir(OwnRoot()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList())
        << "nothing is made in a root others can write to";
}

} // namespace
