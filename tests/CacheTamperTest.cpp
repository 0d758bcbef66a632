// A cache directory that someone else has changed: links into other directories, truncated copies,
// entries of an older format. Nothing outside the cache may be served or deleted, and a damaged
// entry must give way to a fresh download.
#include "DownloadManager/OnDiskFileCache.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using Brenvik::ioPath;
using Brenvik::Core::AbstractFileCache;
using Brenvik::Util::OnDiskFileCache;
using Brenvik::Test::ReadFile;
using Brenvik::Test::WriteFile;

// Every file below `dir` with its content.
std::map<std::string, std::string> Snapshot(const QString& dir)
{
    std::map<std::string, std::string> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Keys are relative to `dir`, such as `deep/er/photo.jpg`, so two snapshots compare equal
        // only if no file was added, removed or changed. Empty directories leave no trace.
        files[QDir(dir).relativeFilePath(path).toStdString()] = ReadFile(path).toStdString();
    }
    return files;
}

// The texts go in without JSON escaping, so callers pass plain names. `EntryJson("v-aaaaaa",
// "file.bin", 7)` gives version `v-aaaaaa`, name `file.bin`, mtime 1000 and size 7.
QString EntryJson(const QString& version, const QString& name, qint64 size)
{
    return QStringLiteral(R"({"version":"%1","name":"%2","mtime":1000,"size":%3})").arg(version, name).arg(size);
}

class CacheTamperTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_work.isValid());
        QString error;
        ASSERT_TRUE(m_cache.Open(&error)) << error.toStdString();
    }

    // What a link may point at: files that look like a whole cache entry, and others beside them.
    void MakeCanaries()
    {
        const QString canaries = Canaries();
        QDir(canaries).removeRecursively();
        // Size 7 is the length of "outside", so the entry agrees with its file and a refusal
        // cannot be put down to a size mismatch.
        ASSERT_TRUE(WriteFile(canaries + "/entry.json", EntryJson("v-aaaaaa", "file.bin", 7).toUtf8()));
        ASSERT_TRUE(WriteFile(canaries + "/v-aaaaaa/file.bin", "outside"));
        ASSERT_TRUE(WriteFile(canaries + "/file.bin", "outside"));
        ASSERT_TRUE(WriteFile(canaries + "/lock", ""));
        ASSERT_TRUE(WriteFile(canaries + "/notes.txt", "keep me"));
        ASSERT_TRUE(WriteFile(canaries + "/deep/er/photo.jpg", "keep me too"));
        // Taken after the last write, since the comparison at the end of each case counts every
        // difference as damage.
        m_canariesBefore = Snapshot(canaries);
    }

    QString Canaries() const { return m_work.path() + "/canaries"; }
    QString KeyDir() const { return m_work.path() + "/cache/" + QString::fromStdString(m_key); }

    // What an earlier run left in the cache, that run and its locks gone.
    void Store(const QByteArray& content)
    {
        // A separate cache object on the same directory, destroyed on return, so `m_cache` meets
        // the entry only through what is on disk.
        OnDiskFileCache earlier(m_work.path() + "/cache");
        ASSERT_TRUE(earlier.Put(m_key, Arrive(content), 1000));
    }

    ioPath Arrive(const QByteArray& content)
    {
        // The counter gives each arrival its own directory (`downloads/0`, `downloads/1`), while
        // the file name stays `file.bin`, the name the handwritten entries record.
        const QString path = m_work.path() + QStringLiteral("/downloads/%1/file.bin").arg(m_arrivals++);
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(WriteFile(path, content));
        return ioPath(path.toStdString());
    }

    // Must stay declared before `m_cache`, whose initializer reads its path. Destruction runs in
    // reverse, so the cache object is gone before the directory is deleted.
    QTemporaryDir m_work;
    OnDiskFileCache m_cache{m_work.path() + "/cache"};
    const std::string m_key = AbstractFileCache::MakeCacheKey("http://127.0.0.1/dist/file.bin");
    std::map<std::string, std::string> m_canariesBefore;
    int m_arrivals = 0;
};

TEST_F(CacheTamperTest, DamagedEntryIsNotServedAndGivesWayToTheNextDownload)
{
    struct Case {
        const char* what;
        std::function<void()> tamper;
    };
    const Case cases[] = {
        {"the entry directory is a link", [&] { ASSERT_TRUE(QFile::link(Canaries(), KeyDir())); }},
        {"the version directory is a link",
         [&] {
             ASSERT_TRUE(WriteFile(KeyDir() + "/entry.json", EntryJson("v-aaaaaa", "file.bin", 7).toUtf8()));
             ASSERT_TRUE(QFile::link(Canaries() + "/v-aaaaaa", KeyDir() + "/v-aaaaaa"));
         }},
        {"the cached file is a link",
         [&] {
             ASSERT_TRUE(WriteFile(KeyDir() + "/entry.json", EntryJson("v-aaaaaa", "file.bin", 7).toUtf8()));
             // `QFile::link` does not create parent directories, so the real version directory has
             // to exist first.
             ASSERT_TRUE(QDir().mkpath(KeyDir() + "/v-aaaaaa"));
             ASSERT_TRUE(QFile::link(Canaries() + "/file.bin", KeyDir() + "/v-aaaaaa/file.bin"));
         }},
        {"the lock is a link",
         [&] {
             Store("cached");
             // A Put's lock file is there only while the Put runs. Dangling: opening it to lock
             // would create a file where it points.
             ASSERT_FALSE(QFileInfo::exists(KeyDir() + "/lock"));
             // If the cache did create the target, the canary snapshot would gain the key
             // `made-by-the-cache` and the final comparison would fail.
             ASSERT_TRUE(QFile::link(Canaries() + "/made-by-the-cache", KeyDir() + "/lock"));
         }},
        {"the cached copy is truncated to nothing",
         [&] {
             Store("cached");
             const AbstractFileCache::Entry entry = m_cache.Get(m_key);
             ASSERT_TRUE(entry.lock);
             // The entry still records the 6 bytes of "cached" while the file now holds 0.
             ASSERT_TRUE(QFile::resize(QString::fromStdString(entry.path.utf8string()), 0));
         }},
        {"the cached copy has grown",
         [&] {
             Store("cached");
             // The temporary Entry dies at the end of this statement, before the file is changed.
             // Appending 5 bytes makes 11 against the recorded 6, and they are flushed when `file`
             // closes at the end of the lambda.
             QFile file(QString::fromStdString(m_cache.Get(m_key).path.utf8string()));
             ASSERT_TRUE(file.open(QIODevice::Append) && file.write("+junk") == 5);
         }},
        {"the entry's time is beyond any clock",
         [&] {
             Store("cached");
             // `Put` picks the version directory's name, so it is read back from the parent
             // directory of the served file.
             const QString version =
                 QFileInfo(QString::fromStdString(m_cache.Get(m_key).path.utf8string())).dir().dirName();
             // Version, name and size 6 still match the stored copy, leaving the time as the only
             // fault. 1e300 is a valid JSON number but far above the 64-bit integer limit of about
             // 9.2e18.
             ASSERT_TRUE(WriteFile(
                 KeyDir() + "/entry.json",
                 QStringLiteral(R"({"version":"%1","name":"file.bin","mtime":1e300,"size":6})").arg(version).toUtf8()));
         }},
        {"the entry records no size",
         [&] {
             Store("cached");
             const QString version =
                 QFileInfo(QString::fromStdString(m_cache.Get(m_key).path.utf8string())).dir().dirName();
             ASSERT_TRUE(
                 WriteFile(KeyDir() + "/entry.json",
                       QStringLiteral(R"({"version":"%1","name":"file.bin","mtime":1000})").arg(version).toUtf8()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, and links are removed without following them. The
        // cache must then be opened again, as its directory is gone.
        QDir(m_work.path() + "/cache").removeRecursively();
        QString error;
        ASSERT_TRUE(m_cache.Open(&error));
        MakeCanaries();
        c.tamper();
        // A failed ASSERT inside a tamper lambda leaves only that lambda, so the test has to stop
        // here itself. The remaining cases are then not run.
        if (HasFatalFailure())
            return;

        {
            // The inner scope ends this Entry's life before `Put` replaces the entry.
            const AbstractFileCache::Entry damaged = m_cache.Get(m_key);
            EXPECT_FALSE(damaged.lock) << "served " << damaged.path.utf8string();
            EXPECT_TRUE(damaged.path.empty());
        }

        ASSERT_TRUE(m_cache.Put(m_key, Arrive("fresh download"), 2000)) << "the damaged entry is replaced";
        const AbstractFileCache::Entry fresh = m_cache.Get(m_key);
        const QString path = QString::fromStdString(fresh.path.utf8string());
        EXPECT_EQ(ReadFile(path), "fresh download");
        // Stored entries use 1000, so 2000 shows that the new download's time was recorded too.
        EXPECT_EQ(fresh.mtime, 2000);
        // `canonicalFilePath` resolves every link in the path, so this also needs a temporary
        // directory whose own path contains none.
        EXPECT_EQ(QFileInfo(path).canonicalFilePath(), path) << "no link on the way to the served file";
        EXPECT_FALSE(QFileInfo(KeyDir()).isSymLink());
        EXPECT_EQ(Snapshot(Canaries()), m_canariesBefore) << "the files the link pointed at are untouched";
    }
}

TEST_F(CacheTamperTest, EmptyDownloadIsAWholeEntry)
{
    // The size check must not take a file of no bytes for a truncated one.
    ASSERT_TRUE(m_cache.Put(m_key, Arrive(""), 1000));
    const AbstractFileCache::Entry entry = m_cache.Get(m_key);
    // The lock is what tells a hit from a miss here, as the damaged entries above come back
    // without one.
    EXPECT_TRUE(entry.lock);
    EXPECT_EQ(ReadFile(QString::fromStdString(entry.path.utf8string())), "");
}

} // namespace
