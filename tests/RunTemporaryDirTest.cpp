#include "tools/placement/RunTemporaryDir.h"

#include "tests/support/PrintQString.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using Brenvik::Fetch::RunTemporaryDir;

bool WriteFile(const QString& path, const QByteArray& bytes = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class RunTemporaryDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(QDir(m_root.path()).mkpath("tmp"));
        ASSERT_TRUE(QDir(m_root.path()).mkpath("elsewhere"));
    }

    QString Tmp(const QString& relative = {}) const
    {
        return m_root.path() + "/tmp" + (relative.isEmpty() ? QString() : "/" + relative);
    }
    QString Elsewhere(const QString& relative) const { return m_root.path() + "/elsewhere/" + relative; }

    // A directory such as a run leaves when it is killed: its lock file, held by nobody.
    bool MakeAbandoned(const QString& name) const
    {
        return QDir(Tmp()).mkpath(name + "/.brenvik-fetch-partial/0a1b/sub") && WriteFile(Tmp(name + "/.lock")) &&
               WriteFile(Tmp(name + "/.brenvik-fetch-partial/0a1b/sub/file.bin"));
    }

    QTemporaryDir m_root;
};

TEST_F(RunTemporaryDirTest, SweepRemovesOnlyWhatDeadRunsOfThisUserLeft)
{
    RunTemporaryDir live(Tmp());
    const QString livePath = live.Path();
    ASSERT_FALSE(livePath.isEmpty());
    ASSERT_TRUE(WriteFile(livePath + "/download.bin"));
    ASSERT_TRUE(MakeAbandoned("brenvik-fetch-run-dead01"));
    // A link inside a dead run's directory goes as a link; what it points to stays.
    ASSERT_TRUE(WriteFile(Elsewhere("kept.txt")));
    ASSERT_TRUE(QFile::link(Elsewhere("kept.txt"), Tmp("brenvik-fetch-run-dead01/link")));
    ASSERT_TRUE(QFile::link(m_root.path() + "/elsewhere", Tmp("brenvik-fetch-run-dead01/dirlink")));
    ASSERT_TRUE(QDir(Tmp()).mkpath("brenvik-fetch-run-empty1"));

    // Left alone: each may be someone else's, or is no run's directory at all.
    ASSERT_TRUE(QDir(Tmp()).mkpath("brenvik-fetch-run-nolock") && WriteFile(Tmp("brenvik-fetch-run-nolock/file")));
    ASSERT_TRUE(QDir(m_root.path()).mkpath("elsewhere/victim") && WriteFile(Elsewhere("victim/.lock")) &&
                WriteFile(Elsewhere("victim/file")));
    ASSERT_TRUE(QFile::link(Elsewhere("victim"), Tmp("brenvik-fetch-run-link01")));
    ASSERT_TRUE(WriteFile(Tmp("brenvik-fetch-run-file01")));
    ASSERT_TRUE(MakeAbandoned("brenvik-download-abc123"));
    ASSERT_TRUE(MakeAbandoned("brenvik-fetch-run-longer-name"));
    QStringList kept = {"brenvik-download-abc123",       "brenvik-fetch-run-file01", "brenvik-fetch-run-link01",
                        "brenvik-fetch-run-longer-name", "brenvik-fetch-run-nolock", QDir(livePath).dirName()};
    if (::geteuid() == 0) {
        ASSERT_TRUE(MakeAbandoned("brenvik-fetch-run-other1"));
        ASSERT_EQ(::chown(QFile::encodeName(Tmp("brenvik-fetch-run-other1")).constData(), 65534, 65534), 0);
        kept << "brenvik-fetch-run-other1";
    }
    // Deeper than a sweep goes: what it cannot remove keeps its lock file for a later sweep.
    ASSERT_TRUE(MakeAbandoned("brenvik-fetch-run-deep01"));
    ASSERT_TRUE(QDir(Tmp("brenvik-fetch-run-deep01")).mkpath(QString("d/").repeated(40)));
    kept << "brenvik-fetch-run-deep01";
    kept.sort();

    EXPECT_EQ(RunTemporaryDir::SweepAbandoned(Tmp()), 2);
    EXPECT_TRUE(QFile::exists(Tmp("brenvik-fetch-run-deep01/.lock")));
    EXPECT_EQ(QDir(Tmp()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
              kept);
    EXPECT_TRUE(QFile::exists(livePath + "/download.bin"));
    EXPECT_TRUE(QFile::exists(livePath + "/.lock"));
    EXPECT_TRUE(QFile::exists(Elsewhere("kept.txt")));
    EXPECT_TRUE(QFile::exists(Elsewhere("victim/file")));
    EXPECT_TRUE(QFile::exists(Elsewhere("victim/.lock")));
}

TEST_F(RunTemporaryDirTest, MadeOnlyWhenAskedForAndRemovedWithItsObject)
{
    QString path;
    {
        RunTemporaryDir dir(Tmp());
        EXPECT_EQ(QDir(Tmp()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        path = dir.Path();
        ASSERT_FALSE(path.isEmpty());
        EXPECT_EQ(dir.Path(), path);
        ASSERT_TRUE(QDir(path).mkpath("a/b") && WriteFile(path + "/a/b/file"));
        EXPECT_EQ(RunTemporaryDir::SweepAbandoned(Tmp()), 0) << "held while its object lives";
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    // Without a usable parent there is no directory, and no failure beyond that.
    RunTemporaryDir missing(m_root.path() + "/no-such-dir");
    EXPECT_EQ(missing.Path(), QString());
}

} // namespace
