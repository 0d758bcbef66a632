#include "tools/cache/PartialStore.h"

#include "tests/support/PrintQString.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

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

// Each store stands for one run: flock locks belong to the open file, not the process.
class PartialStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_out.isValid()); }

    std::unique_ptr<PartialStore> Run() const { return std::make_unique<PartialStore>(m_out.path()); }
    QString Root() const { return m_out.filePath(".brenvik-fetch-partial"); }
    // Everything below the output directory, relative to it.
    QStringList Tree() const
    {
        QStringList entries;
        QDirIterator it(m_out.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            entries << QDir(m_out.path()).relativeFilePath(it.next());
        entries.sort();
        return entries;
    }

    // A slot of `run` with `bytes` in it, as a download leaves it once its body has begun.
    static PartialStore::Slot Started(const PartialStore& run, const QUrl& url, const QByteArray& bytes,
                                      const QString& validator = "\"v1\"", qint64 total = 1000)
    {
        PartialStore::Slot slot = run.Prepare(url, "file.bin", false, {});
        EXPECT_TRUE(slot.record);
        if (slot.record) {
            slot.record->Write(validator, total);
            EXPECT_TRUE(Append(slot.file, bytes));
        }
        return slot;
    }

    QTemporaryDir m_out;
};

TEST_F(PartialStoreTest, ALiveRunsBytesAreNeitherContinuedNorClearedByAnotherRun)
{
    std::unique_ptr<PartialStore> first = Run();
    const PartialStore::Slot held = Started(*first, kUrl, "first part");
    held.record->Keep("\"v1\"", 1000);

    for (const bool continueAsked : {false, true}) {
        SCOPED_TRACE(continueAsked ? "-c" : "without -c");
        const std::unique_ptr<PartialStore> second = Run();
        const PartialStore::Slot other = second->Prepare(kUrl, "file.bin", continueAsked, {});
        EXPECT_TRUE(other.busy);
        EXPECT_EQ(other.file, QString());
        EXPECT_FALSE(other.record);
        EXPECT_EQ(Read(held.file), "first part");
        EXPECT_NE(second->RunDir(), first->RunDir());
    }

    const QString dir = first->RunDir();
    first.reset();
    EXPECT_TRUE(QFileInfo::exists(held.file)) << "a run's end leaves the bytes it kept";
    const std::unique_ptr<PartialStore> next = Run();
    const PartialStore::Slot continued = next->Prepare(kUrl, "file.bin", false, {});
    EXPECT_FALSE(continued.busy);
    EXPECT_EQ(next->RunDir(), dir) << "an ended run's directory is taken over with its bytes";
    EXPECT_EQ(continued.file, held.file);
    EXPECT_EQ(continued.size, qint64(10));
    EXPECT_EQ(continued.validator, "\"v1\"");
    EXPECT_EQ(continued.total, qint64(1000));
}

// What a download leaves behind, by how it ends: a 304 makes nothing at all, and once the run
// ends only kept bytes remain.
TEST_F(PartialStoreTest, ASlotIsMadeOnlyForBytesAndGoesWithThem)
{
    struct Case {
        const char* what;
        std::function<void(PartialStore::Slot& slot)> download;
        bool kept;
    };
    const Case cases[] = {
        {"answered 304", [](PartialStore::Slot& slot) { slot.record->Drop(); }, false},
        {"cancelled before any answer", [](PartialStore::Slot& slot) { slot.record->Keep({}, -1); }, false},
        {"a whole file placed",
         [](PartialStore::Slot& slot) {
             slot.record->Write("\"v1\"", 4);
             ASSERT_TRUE(Append(slot.file, "body"));
             ASSERT_TRUE(QFile::rename(slot.file, QFileInfo(slot.file).dir().filePath("../../../placed")));
             slot.record->Drop();
         },
         false},
        {"headers, then cancelled before the body",
         [](PartialStore::Slot& slot) {
             slot.record->Write("\"v1\"", 4);
             slot.record->Keep("\"v1\"", 4);
         },
         false},
        {"a failed write",
         [](PartialStore::Slot& slot) {
             slot.record->Write("\"v1\"", 10);
             ASSERT_TRUE(Append(slot.file, "part"));
             slot.record->Drop();
         },
         false},
        {"part of the body, then cancelled",
         [](PartialStore::Slot& slot) {
             slot.record->Write("\"v1\"", 10);
             ASSERT_TRUE(Append(slot.file, "part"));
             slot.record->Keep("\"v1\"", 10);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(Root()).removeRecursively();
        QFile::remove(m_out.filePath("placed"));
        {
            const std::unique_ptr<PartialStore> run = Run();
            PartialStore::Slot slot = run->Prepare(kUrl, "file.bin", false, {});
            ASSERT_TRUE(slot.record);
            EXPECT_FALSE(QFileInfo::exists(QFileInfo(slot.file).path())) << "nothing made before the first byte";
            c.download(slot);
            EXPECT_EQ(QFileInfo::exists(QFileInfo(slot.file).path()), c.kept);
        }
        const QStringList left = Tree().filter(QRegularExpression("^\\.brenvik-fetch-partial"));
        if (c.kept) {
            // The root, the run's directory and its lock, the slot, its bytes and validator.
            EXPECT_EQ(left.size(), 6) << left.join(' ').toStdString();
        } else {
            EXPECT_EQ(left, QStringList()) << "the run's directory and the root go with the run";
        }
    }
}

TEST_F(PartialStoreTest, BytesOfSeveralEndedRunsAreAllContinued)
{
    const QUrl other("http://127.0.0.1:9/other.bin");
    {
        // Side by side, so that neither takes over the other's directory.
        const std::unique_ptr<PartialStore> one = Run();
        const std::unique_ptr<PartialStore> two = Run();
        Started(*one, kUrl, "first part");
        Started(*two, other, "first part");
    }
    ASSERT_EQ(QDir(Root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 2);

    const std::unique_ptr<PartialStore> next = Run();
    for (const QUrl& url : {kUrl, other}) {
        SCOPED_TRACE(url.toString().toStdString());
        const PartialStore::Slot slot = next->Prepare(url, "file.bin", false, {});
        EXPECT_EQ(slot.size, qint64(10));
        EXPECT_EQ(slot.validator, "\"v1\"");
        EXPECT_TRUE(slot.file.startsWith(next->RunDir() + "/")) << slot.file.toStdString();
    }
    EXPECT_EQ(QDir(Root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QFileInfo(next->RunDir()).fileName()})
        << "the other ended run's directory was emptied into this run's and removed";
}

// A run killed between making its directory and its lock file leaves an empty directory without
// a lock: it goes. One with anything in it is not a run's and stays.
TEST_F(PartialStoreTest, ARunDirectoryWithoutALockGoesOnlyWhenEmpty)
{
    ASSERT_TRUE(QDir().mkpath(Root() + "/run-empty"));
    ASSERT_TRUE(QDir().mkpath(Root() + "/run-notours/something"));
    const std::unique_ptr<PartialStore> run = Run();
    ASSERT_FALSE(run->Prepare(kUrl, "file.bin", false, {}).file.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(Root() + "/run-empty"));
    EXPECT_TRUE(QFileInfo::exists(Root() + "/run-notours/something"));
}

TEST_F(PartialStoreTest, AFileNamedAsTheSlotsOwnFilesGetsNoSlot)
{
    const std::unique_ptr<PartialStore> run = Run();
    for (const char* name : {"validator", ".validator.new"}) {
        SCOPED_TRACE(name);
        const PartialStore::Slot slot = run->Prepare(kUrl, name, false, {});
        EXPECT_EQ(slot.file, QString());
        EXPECT_FALSE(slot.busy);
        EXPECT_FALSE(slot.record);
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
        QDir(Root()).removeRecursively();
        QString file;
        {
            const std::unique_ptr<PartialStore> first = Run();
            const PartialStore::Slot slot = first->Prepare(kUrl, "file.bin", false, {});
            ASSERT_TRUE(slot.record && slot.record->Ensure());
            ASSERT_TRUE(Append(slot.file, "first part"));
            ASSERT_TRUE(c.plant(QFileInfo(slot.file).dir().filePath("validator")));
            file = slot.file;
        }

        // Bounded by the test's own wait: a FIFO opened blocking would hang here.
        const std::unique_ptr<PartialStore> next = Run();
        const PartialStore::Slot slot = next->Prepare(kUrl, "file.bin", false, {});
        ASSERT_FALSE(slot.file.isEmpty());
        if (c.validator != nullptr) {
            EXPECT_EQ(slot.validator, QString(c.validator));
            EXPECT_EQ(slot.total, c.total);
            EXPECT_EQ(slot.size, qint64(10));
        } else {
            EXPECT_EQ(slot.validator, QString());
            EXPECT_EQ(slot.size, qint64(0)) << "bytes whose validator is refused are fetched again";
            EXPECT_FALSE(QFileInfo::exists(file));
        }
    }
}

TEST_F(PartialStoreTest, RecordKeepsValidatorAndTotalBeforeTheRunEnds)
{
    {
        const std::unique_ptr<PartialStore> killed = Run();
        // As the downloader's callback does once the headers are in, before any body byte; then
        // the run is killed: no Keep, only its lock goes.
        Started(*killed, kUrl, "first part", "\"v2\"", 1000);
    }
    const std::unique_ptr<PartialStore> next = Run();
    const PartialStore::Slot slot = next->Prepare(kUrl, "file.bin", false, {});
    EXPECT_EQ(slot.validator, "\"v2\"");
    EXPECT_EQ(slot.total, qint64(1000));
    EXPECT_EQ(slot.size, qint64(10));
}

// A finished file is placed and its slot emptied in two steps, away from the thread that runs
// the downloads: a run killed before, between or after them leaves nothing the next run takes
// for bytes it could continue wrongly, and nothing that outlives the next run.
TEST_F(PartialStoreTest, ARunKilledWhileItsFileIsPlacedLeavesNothingMistakenForBytes)
{
    struct Case {
        const char* what;
        bool placed;           // the file had left the slot for the output directory
        qint64 size;           // what the next run continues from
        const char* validator; // and checks the range against
        qint64 total;
    };
    const Case cases[] = {
        {"killed with the whole file still in its slot", false, 4, "\"v1\"", 4},
        {"killed after the file was placed, before its slot was emptied", true, 0, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(Root()).removeRecursively();
        QFile::remove(m_out.filePath("placed"));
        {
            const std::unique_ptr<PartialStore> killed = Run();
            const PartialStore::Slot slot = Started(*killed, kUrl, "body", "\"v1\"", 4);
            if (c.placed) {
                ASSERT_TRUE(QFile::rename(slot.file, m_out.filePath("placed")));
            }
        }
        {
            const std::unique_ptr<PartialStore> next = Run();
            const PartialStore::Slot slot = next->Prepare(kUrl, "file.bin", false, {});
            ASSERT_TRUE(slot.record);
            EXPECT_FALSE(slot.busy);
            EXPECT_EQ(slot.size, c.size);
            EXPECT_EQ(slot.validator, QString(c.validator));
            EXPECT_EQ(slot.total, c.total);
            slot.record->Drop();
        }
        if (c.placed) {
            EXPECT_EQ(Read(m_out.filePath("placed")), "body") << "the placed file is left alone";
        }
        EXPECT_EQ(Tree().filter(QRegularExpression("^\\.brenvik-fetch-partial")), QStringList());
    }
}

TEST_F(PartialStoreTest, RecordRefusesAValidatorWithControlBytes)
{
    const std::unique_ptr<PartialStore> run = Run();
    const PartialStore::Slot slot = run->Prepare(kUrl, "file.bin", false, {});
    ASSERT_TRUE(slot.record);
    slot.record->Write("\"a\rX-Evil: 1\"", 1000);
    QString validator;
    qint64 total = 0;
    ASSERT_TRUE(slot.record->Last(&validator, &total));
    EXPECT_EQ(validator, QString());
    EXPECT_EQ(Read(QFileInfo(slot.file).dir().filePath("validator")), "1000 \n");
    slot.record->Write("\"v2\"", 2000);
    EXPECT_EQ(Read(QFileInfo(slot.file).dir().filePath("validator")), "2000 \"v2\"\n") << "a later answer's replaces it";
}

TEST_F(PartialStoreTest, BytesLongerThanTheirFileAreNotContinued)
{
    {
        const std::unique_ptr<PartialStore> first = Run();
        Started(*first, kUrl, "first part", "\"v1\"", 4);
    }
    const std::unique_ptr<PartialStore> next = Run();
    const PartialStore::Slot slot = next->Prepare(kUrl, "file.bin", false, {});
    EXPECT_EQ(slot.size, qint64(0));
    EXPECT_EQ(slot.validator, QString());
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
