/*
 * Exercises three helpers directly, with no network: how a text becomes a cache key, how a path
 * keeps and splits its UTF-8 text, and how a temporary directory is made, kept, removed or
 * refused. The tests share no fixture and need no order among themselves. The last one changes
 * TMPDIR for the whole process while it runs and sets it again at the end.
 */
#include "host/AbstractFileCache.h"
#include "host/TemporaryDir.h"
#include "host/ioPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using Brenvik::ioPath;
using Brenvik::Core::AbstractFileCache;
using Brenvik::Util::TemporaryDir;

TEST(CacheKey, EqualTextsGiveEqualKeysAndDifferentTextsDiffer)
{
    const std::string a = AbstractFileCache::MakeCacheKey("http://example.test/a.txt");
    EXPECT_EQ(a, AbstractFileCache::MakeCacheKey("http://example.test/a.txt"));
    EXPECT_NE(a, AbstractFileCache::MakeCacheKey("http://example.test/b.txt"));
    // A lone "?" at the end counts too, so the key follows the exact text and not a normalised
    // URL.
    EXPECT_NE(a, AbstractFileCache::MakeCacheKey("http://example.test/a.txt?"));
    // 64 lowercase hex digits and nothing else: no slash or dot of the URL is left, so the key
    // works as one directory name.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(IoPath, KeepsUtf8AndTakesTheLastComponent)
{
    const ioPath path("/tmp/d\xc3\xa9j\xc3\xa0/\xe6\x96\x87\xe4\xbb\xb6 1.txt");
    EXPECT_EQ(path.utf8string(), "/tmp/d\xc3\xa9j\xc3\xa0/\xe6\x96\x87\xe4\xbb\xb6 1.txt");
    EXPECT_EQ(path.filename().utf8string(), "\xe6\x96\x87\xe4\xbb\xb6 1.txt");
    EXPECT_EQ(ioPath("/a/b.txt").filename(), ioPath("/other/b.txt").filename());
    EXPECT_NE(ioPath("/a/b.txt"), ioPath("/a/c.txt"));
    // A trailing slash means an empty last component, not "dir".
    EXPECT_TRUE(ioPath("/a/dir/").filename().empty());
}

TEST(TemporaryDir, IsFreshPrivateAndRemovedByDefault)
{
    QString path;
    {
        TemporaryDir first;
        TemporaryDir second;
        ASSERT_TRUE(first.isValid());
        ASSERT_TRUE(second.isValid());
        EXPECT_NE(first.path(), second.path());
        EXPECT_TRUE(first.autoRemove());
        EXPECT_TRUE(QDir(first.path()).isEmpty());
        EXPECT_EQ(QFileInfo(first.path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
        path = first.path();
        // A file inside shows that the removal is recursive. Declared last, it is closed before
        // `first` deletes the tree.
        QFile file(path + "/x");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(TemporaryDir, KeepsItsFilesWithoutAutoRemove)
{
    QString path;
    {
        TemporaryDir dir;
        dir.setAutoRemove(false);
        path = dir.path();
    }
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(QDir(path).removeRecursively());
}

TEST(TemporaryDir, IsInvalidWhereNoDirectoryCanBeMade)
{
    TemporaryDir dir("/nonexistent-parent-dir/x-XXXXXX");
    EXPECT_FALSE(dir.isValid());
    EXPECT_TRUE(dir.path().isEmpty());
}

// Qt answers an empty temporary path for a TMPDIR that names no directory; the directory must not
// then land at the file-system root (which root may write to).
TEST(TemporaryDir, IsInvalidWhenTheSystemTemporaryDirectoryIsMissing)
{
    const QByteArray old = qgetenv("TMPDIR");
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // The second bad TMPDIR exists but is a regular file, next to one that does not exist.
    QFile plainFile(scratch.filePath("plain-file"));
    ASSERT_TRUE(plainFile.open(QIODevice::WriteOnly));
    plainFile.close();
    for (const QByteArray& tmpdir : {QByteArray("/nonexistent-tmp-dir"), QFile::encodeName(plainFile.fileName())}) {
        SCOPED_TRACE(tmpdir.constData());
        qputenv("TMPDIR", tmpdir);
        TemporaryDir dir;
        EXPECT_FALSE(dir.isValid()) << dir.path().toStdString();
    }
    qputenv("TMPDIR", old);
}

} // namespace
