#include "tools/placement/OutputDirectory.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Brenvik::Fetch::OutputDirectory;

TEST(OutputDirectoryNames, AreTheLibrarysCleanNamesWithAFallback)
{
    const std::pair<QString, QString> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "_._.._etc_passwd"},
        {".bash_profile", "_bash_profile"},
        {"", "index.html"},
        {".", "index.html"},
        {"..", "index.html"},
        {QString("a\nb\x1b[2Jc"), "a_b_[2Jc"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(OutputDirectory::FileName(name), expected) << name.toStdString();
}

TEST(OutputDirectoryNames, NumberBeforeTheExtension)
{
    // A double extension such as .tar.gz moves as one, but in v1.2.zip the ".2" belongs to the
    // stem. A leading dot starts no extension, so .bashrc gets its number at the end.
    const std::pair<QString, QString> cases[] = {
        {"a.txt", "a (2).txt"},       {"archive.tar.gz", "archive (2).tar.gz"},
        {"v1.2.zip", "v1.2 (2).zip"}, {".bashrc", ".bashrc (2)"},
        {"README", "README (2)"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(OutputDirectory::NumberedName(name, 2), expected) << name.toStdString();

    // A clean name may use all of NAME_MAX; its numbered form must still fit.
    const QString numbered = OutputDirectory::NumberedName(QString(248, 'x') + ".tar.gz", 9999);
    // The input is 248 + 7 = 255 bytes and " (9999)" adds 7 more, so the stem has to give up 7
    // characters.
    EXPECT_LE(numbered.toUtf8().size(), 255);
    EXPECT_TRUE(numbered.endsWith(" (9999).tar.gz")) << numbered.toStdString();
    const QString wide =
        OutputDirectory::NumberedName(QString(120, QChar(0xE9)) + QString::fromUtf8("\xF0\x9F\x98\x80"), 3);
    EXPECT_LE(wide.toUtf8().size(), 255);
    EXPECT_FALSE(wide.contains(QChar(0xFFFD)));
    // Half a surrogate pair has no valid UTF-8 form and would not survive the round trip.
    EXPECT_TRUE(QString::fromUtf8(wide.toUtf8()) == wide) << "no half surrogate pair";
}

class OutputDirectoryPlace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_out.isValid());
        ASSERT_TRUE(m_source.isValid());
    }

    // The counter gives each source its own path. The file is closed when the function returns, so
    // its content is on disk before Place sees the path.
    QString Source(const QByteArray& content)
    {
        QFile file(m_source.path() + QString("/src-%1").arg(m_sources++));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }

    static QByteArray ReadAll(const QString& path)
    {
        QFile file(path);
        // The marker tells an unreadable file from an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Hidden entries are included so that a leftover temporary with a dot name would show up too.
    QStringList Entries() const
    {
        return QDir(m_out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    QTemporaryDir m_out;
    QTemporaryDir m_source;
    int m_sources = 0;
};

TEST_F(OutputDirectoryPlace, PicksAFreeNameAndKeepsWhatWasThere)
{
    const OutputDirectory out(m_out.path(), false);
    QString error;
    const QString first = out.Place(Source("one"), "a.txt", false, &error);
    const QString second = out.Place(Source("two"), "a.txt", false, &error);
    // A copy (from the cache) takes the same road, and leaves its source.
    const QString cached = Source("three");
    // The third argument asks for a copy; with false, as above, the source may be moved away.
    const QString third = out.Place(cached, "a.txt", true, &error);
    EXPECT_EQ(first, m_out.path() + "/a.txt");
    EXPECT_EQ(second, m_out.path() + "/a (1).txt");
    EXPECT_EQ(third, m_out.path() + "/a (2).txt");
    EXPECT_EQ(ReadAll(first), "one");
    EXPECT_EQ(ReadAll(second), "two");
    EXPECT_EQ(ReadAll(third), "three");
    EXPECT_EQ(ReadAll(cached), "three");
    EXPECT_EQ(Entries(), QStringList({"a (1).txt", "a (2).txt", "a.txt"})) << "no temporary file left";
}

TEST_F(OutputDirectoryPlace, OverwriteReplacesTheFileButNotADirectoryOrASymlinkTarget)
{
    const OutputDirectory out(m_out.path(), true);
    QString error;
    ASSERT_FALSE(out.Place(Source("old"), "a.txt", false, &error).isEmpty());
    EXPECT_EQ(out.Place(Source("new"), "a.txt", false, &error), m_out.path() + "/a.txt");
    EXPECT_EQ(ReadAll(m_out.path() + "/a.txt"), "new");

    // Overwriting covers files, not directories, so a directory of that name counts as taken and
    // the file gets a number.
    ASSERT_TRUE(QDir(m_out.path()).mkdir("b.txt"));
    EXPECT_EQ(out.Place(Source("beside the directory"), "b.txt", false, &error), m_out.path() + "/b (1).txt");

    const QString outside = Source("outside");
    ASSERT_TRUE(QFile::link(outside, m_out.path() + "/c.txt"));
    EXPECT_EQ(out.Place(Source("inside"), "c.txt", true, &error), m_out.path() + "/c.txt");
    EXPECT_EQ(ReadAll(outside), "outside") << "the link is replaced, its target is not written";
    EXPECT_FALSE(QFileInfo(m_out.path() + "/c.txt").isSymLink());
}

TEST_F(OutputDirectoryPlace, ANameOfFullLengthCanBeNumberedAndCopied)
{
    const OutputDirectory out(m_out.path(), false);
    // 251 + 4 is exactly 255 bytes. The second file needs " (1)" as well, so its stem must shrink,
    // and whatever temporary name the copy uses must fit too.
    const QString name = QString(251, 'n') + ".bin";
    ASSERT_EQ(name.toUtf8().size(), 255);
    QString error;
    EXPECT_EQ(out.Place(Source("one"), name, false, &error), m_out.path() + "/" + name) << error.toStdString();
    const QString second = out.Place(Source("two"), name, true, &error);
    ASSERT_FALSE(second.isEmpty()) << error.toStdString();
    EXPECT_EQ(ReadAll(second), "two");
    EXPECT_EQ(Entries().size(), 2) << "no temporary file left";
}

TEST_F(OutputDirectoryPlace, AFailedPlaceLeavesNothingBehind)
{
    const OutputDirectory out(m_out.path(), false);
    QString error;
    // The source does not exist, so the copy must fail, report why and leave no half-made target.
    EXPECT_TRUE(out.Place(m_source.path() + "/missing", "a.txt", true, &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(", ").toStdString();
}

// The server's time travels with the file: a moved file is given it before the rename, a copy
// before it gets its name, and a cached source keeps its own.
TEST_F(OutputDirectoryPlace, ThePlacedFileHasTheGivenTimeAndACachedSourceKeepsItsOwn)
{
    constexpr std::time_t kServerTime = 1500000000;
    struct Case {
        const char* what;
        bool overwrite;
        bool keepSource;
    };
    const Case cases[] = {
        {"moved", false, false},
        {"moved over an existing file", true, false},
        {"copied from the cache", false, true},
        {"copied over an existing file", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OutputDirectory out(m_out.path(), c.overwrite);
        const QString source = Source("body");
        const QDateTime sourceTime = QFileInfo(source).lastModified();
        QString error;
        const QString placed = out.Place(source, "t.txt", c.keepSource, &error, kServerTime);
        ASSERT_FALSE(placed.isEmpty()) << error.toStdString();
        EXPECT_EQ(QFileInfo(placed).lastModified().toSecsSinceEpoch(), qint64(kServerTime));
        if (c.keepSource) {
            EXPECT_EQ(QFileInfo(source).lastModified(), sourceTime) << "the cache's copy is left as it was";
        }
    }
}

TEST(OutputDirectoryPrepare, CreatesAMissingDirectoryAndRefusesAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString error;
    EXPECT_TRUE(OutputDirectory(dir.path() + "/new/out", false).Prepare(&error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(dir.path() + "/new/out").isDir());

    QFile file(dir.path() + "/file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    EXPECT_FALSE(OutputDirectory(file.fileName(), false).Prepare(&error));
    EXPECT_TRUE(error.contains("not a directory")) << error.toStdString();
    // A regular file as parent makes creation fail even for root, which missing permissions would
    // not.
    EXPECT_FALSE(OutputDirectory(file.fileName() + "/sub", false).Prepare(&error));
    EXPECT_TRUE(error.contains("cannot create")) << error.toStdString();
}

} // namespace
