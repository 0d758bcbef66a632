#include "tools/OutputDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Brenvik::Fetch::OutputDirectory;

TEST(OutputDirectoryNames, NeverLeaveTheDirectory)
{
    const std::pair<QString, QString> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"/etc/passwd", "passwd"},
        {"", "index.html"},
        {".", "index.html"},
        {"..", "index.html"},
        {"dir/", "index.html"},
        {QString("a\nb\x1b[2Jc"), "a_b_[2Jc"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(OutputDirectory::SafeName(name), expected) << name.toStdString();

    const QString longName = QString(300, 'x') + ".tar.gz";
    const QString safe = OutputDirectory::SafeName(longName);
    EXPECT_LE(safe.toUtf8().size(), 200);
    EXPECT_TRUE(safe.endsWith(".tar.gz")) << safe.toStdString();
}

TEST(OutputDirectoryNames, NumberBeforeTheExtension)
{
    const std::pair<QString, QString> cases[] = {
        {"a.txt", "a (2).txt"},
        {"archive.tar.gz", "archive (2).tar.gz"},
        {"v1.2.zip", "v1.2 (2).zip"},
        {".bashrc", ".bashrc (2)"},
        {"README", "README (2)"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(OutputDirectory::NumberedName(name, 2), expected) << name.toStdString();
}

class OutputDirectoryPlace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_out.isValid());
        ASSERT_TRUE(m_source.isValid());
    }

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
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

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

    ASSERT_TRUE(QDir(m_out.path()).mkdir("b.txt"));
    EXPECT_EQ(out.Place(Source("beside the directory"), "b.txt", false, &error), m_out.path() + "/b (1).txt");

    const QString outside = Source("outside");
    ASSERT_TRUE(QFile::link(outside, m_out.path() + "/c.txt"));
    EXPECT_EQ(out.Place(Source("inside"), "c.txt", true, &error), m_out.path() + "/c.txt");
    EXPECT_EQ(ReadAll(outside), "outside") << "the link is replaced, its target is not written";
    EXPECT_FALSE(QFileInfo(m_out.path() + "/c.txt").isSymLink());
}

TEST_F(OutputDirectoryPlace, AFailedPlaceLeavesNothingBehind)
{
    const OutputDirectory out(m_out.path(), false);
    QString error;
    EXPECT_TRUE(out.Place(m_source.path() + "/missing", "a.txt", true, &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(Entries().isEmpty()) << Entries().join(", ").toStdString();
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
    EXPECT_FALSE(OutputDirectory(file.fileName() + "/sub", false).Prepare(&error));
    EXPECT_TRUE(error.contains("cannot create")) << error.toStdString();
}

} // namespace
