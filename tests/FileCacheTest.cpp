/*
 * Checks an on-disk cache of downloaded files by calling it and then looking at the directories
 * and files it leaves behind. Most tests let a file arrive in one temporary directory, hand it to
 * Put under a key made from a URL, and read it back with Get, whose entry carries the path, the
 * modification time and a lock. The lock ties the tests together: while a reader holds it, Put for
 * that key is refused. Forked children stand in for other runs of the program, either holding a
 * lock or dying partway through Put. The last test covers PinningCache, which wraps the same
 * cache.
 */
#include "DownloadManager/OnDiskFileCache.h"
#include "tools/cache/PinningCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

namespace {

using Brenvik::ioPath;
using Brenvik::Core::AbstractFileCache;
using Brenvik::Util::OnDiskFileCache;

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same
// here. Comparisons therefore use non-empty content.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString PathOf(const AbstractFileCache::Entry& entry)
{
    return QString::fromStdString(entry.path.utf8string());
}

// A cache in a fresh directory, and a place outside it where downloads "arrive".
class FileCacheTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. Open creates the directory once;
    // tests that build a second OnDiskFileCache on the same path use it without calling Open.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(m_downloads.isValid());
        QString error;
        ASSERT_TRUE(m_cache.Open(&error)) << error.toStdString();
    }

    // A downloaded file, as the downloader leaves it in its temporary directory.
    ioPath Arrive(const QString& name, const QByteArray& content, const QString& dir = {})
    {
        // The counter gives each arrival its own folder, such as ".../0/index.html" and then
        // ".../1/index.html", so files of the same name never overwrite each other before Put
        // takes them.
        const QString folder = (dir.isEmpty() ? m_downloads.path() : dir) + "/" + QString::number(m_arrivals++);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only
        // in void functions.
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile file(folder + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        // The content is flushed when the QFile is destroyed on return, so the caller already sees
        // the complete file.
        return ioPath(file.fileName().toStdString());
    }

    // Counts what is on disk rather than what Get reports: one directory after a normal Put, two
    // after a Put that was cut short.
    QStringList VersionDirs(const std::string& key) const
    {
        return QDir(m_root.path() + "/cache/" + QString::fromStdString(key))
            .entryList({"v-*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QTemporaryDir m_root;
    QTemporaryDir m_downloads;
    // Must stay below m_root: the initializer uses its path, and members are destroyed in reverse,
    // so the cache goes before its directory is deleted.
    OnDiskFileCache m_cache{m_root.path() + "/cache"};
    int m_arrivals = 0;
    // The two URLs differ only in their directory and share a file name, so keys built from the
    // name alone would collide.
    const std::string m_keyA = AbstractFileCache::MakeCacheKey("http://127.0.0.1/a/index.html");
    const std::string m_keyB = AbstractFileCache::MakeCacheKey("http://127.0.0.1/b/index.html");
};

TEST_F(FileCacheTest, PutMovesTheFileInUnderItsOwnNameAndALaterCacheFindsIt)
{
    const ioPath file = Arrive("index.html", "first");
    ASSERT_TRUE(m_cache.Put(m_keyA, file, 1700000000));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file.utf8string()))) << "moved, not copied";

    // Another object on the same directory: what the next run of the program sees.
    OnDiskFileCache nextRun(m_root.path() + "/cache");
    const AbstractFileCache::Entry entry = nextRun.Get(m_keyA);
    EXPECT_EQ(entry.mtime, 1700000000);
    EXPECT_EQ(entry.path.filename().utf8string(), "index.html") << "a 304 compares this name with the download's";
    EXPECT_EQ(ReadAll(PathOf(entry)), "first");
    EXPECT_TRUE(entry.lock);
    EXPECT_TRUE(nextRun.Contains(PathOf(entry)));
    EXPECT_FALSE(nextRun.Contains(m_downloads.path() + "/index.html"));
    // This path begins with the same characters as the cache directory, so a plain prefix
    // comparison without the separator would wrongly accept it.
    EXPECT_FALSE(nextRun.Contains(m_root.path() + "/cache-other/x"));

    EXPECT_EQ(m_cache.Get(m_keyB).mtime, 0) << "a key never stored has no entry";
}

TEST_F(FileCacheTest, EntriesOfDifferentUrlsWithTheSameFileNameStayApart)
{
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("index.html", "from a"), 1000));
    ASSERT_TRUE(m_cache.Put(m_keyB, Arrive("index.html", "from b"), 2000));

    const AbstractFileCache::Entry a = m_cache.Get(m_keyA);
    const AbstractFileCache::Entry b = m_cache.Get(m_keyB);
    EXPECT_NE(PathOf(a), PathOf(b));
    EXPECT_EQ(ReadAll(PathOf(a)), "from a");
    EXPECT_EQ(ReadAll(PathOf(b)), "from b");
    EXPECT_EQ(a.mtime, 1000);
    EXPECT_EQ(b.mtime, 2000);
}

TEST_F(FileCacheTest, PutReplacesTheEntryAndDropsTheOldVersion)
{
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("old.bin", "old"), 1000));
    // The entry is a temporary, so its lock is gone at the end of this statement. Kept in a
    // variable, it would make the next Put fail.
    const QString oldPath = PathOf(m_cache.Get(m_keyA));

    // A redirect may have renamed the download since: the entry follows the new name.
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("new.bin", "new"), 2000));
    const AbstractFileCache::Entry entry = m_cache.Get(m_keyA);
    EXPECT_EQ(entry.path.filename().utf8string(), "new.bin");
    EXPECT_EQ(ReadAll(PathOf(entry)), "new");
    EXPECT_EQ(entry.mtime, 2000);
    EXPECT_FALSE(QFileInfo::exists(oldPath));
    EXPECT_EQ(VersionDirs(m_keyA).size(), 1);
}

// Two readers hold the same key. Put is refused with two holders and again with one, then succeeds
// with the same file once both locks are reset.
TEST_F(FileCacheTest, AHeldLockKeepsTheEntryFromBeingReplaced)
{
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("index.html", "kept"), 1000));
    AbstractFileCache::Entry held = m_cache.Get(m_keyA);
    AbstractFileCache::Entry second = m_cache.Get(m_keyA);
    ASSERT_TRUE(held.lock);
    ASSERT_TRUE(second.lock) << "readers share the entry";

    const ioPath newer = Arrive("index.html", "newer");
    EXPECT_FALSE(m_cache.Put(m_keyA, newer, 2000));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(newer.utf8string()))) << "a refused file stays where it was";
    EXPECT_TRUE(m_cache.Put(m_keyB, Arrive("index.html", "other key"), 3000)) << "the lock is per key";

    held.lock.reset();
    EXPECT_FALSE(m_cache.Put(m_keyA, newer, 2000)) << "one holder is left";
    second.lock.reset();
    EXPECT_EQ(ReadAll(PathOf(m_cache.Get(m_keyA))), "kept");

    ASSERT_TRUE(m_cache.Put(m_keyA, newer, 2000));
    EXPECT_EQ(ReadAll(PathOf(m_cache.Get(m_keyA))), "newer");
}

// The pipes fix the order: the child takes the lock and sends 'y', the parent tries its Put, then
// sends a byte that lets the child exit.
TEST_F(FileCacheTest, AnotherProcessHoldingTheEntryKeepsItToo)
{
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("index.html", "kept"), 1000));
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        OnDiskFileCache other(m_root.path() + "/cache");
        const AbstractFileCache::Entry entry = other.Get(m_keyA);
        const char ready = entry.lock ? 'y' : 'n';
        (void)!write(toParent[1], &ready, 1);
        char done;
        (void)!read(toChild[0], &done, 1); // hold the lock until the parent has tried
        // _exit skips destructors. A normal return would run the child's copies of the
        // QTemporaryDir members and delete the directories the parent is still using.
        _exit(0);
    }
    char ready = 0;
    ASSERT_EQ(read(toParent[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'y');
    // Put must run before the byte is sent, since the lock ends with the child. The result is
    // checked after the child has been reaped and the pipes closed.
    const bool replaced = m_cache.Put(m_keyA, Arrive("index.html", "newer"), 2000);
    (void)!write(toChild[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
    EXPECT_FALSE(replaced);
    EXPECT_EQ(ReadAll(PathOf(m_cache.Get(m_keyA))), "kept");
}

TEST_F(FileCacheTest, RefusesWhatItCannotStoreAndLeavesTheFileAlone)
{
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("index.html", "stored"), 1000));
    struct Case {
        const char* what;
        std::string key;
        std::time_t mtime;
        bool makeFile;
    };
    // Each row spoils one argument and leaves the others usable. 0xFFFFFFFF is a positive number
    // in time_t, so a check for zero or negative times alone would let it through.
    const Case cases[] = {
        {"empty key", "", 1000, true},
        {"key that is a path", "../../escape", 1000, true},
        {"upper-case key", "ABCDEF0123456789ABCDEF0123456789", 1000, true},
        {"no modification time", m_keyA, 0, true},
        {"no Last-Modified (the downloader's 0xFFFFFFFF)", m_keyA, 0xFFFFFFFF, true},
        {"missing file", m_keyA, 1000, false},
    };
    for (const Case& c : cases) {
        const ioPath file = c.makeFile ? Arrive("index.html", "refused")
                                       : ioPath(m_downloads.path().toStdString() + "/gone/index.html");
        EXPECT_FALSE(m_cache.Put(c.key, file, c.mtime)) << c.what;
        if (c.makeFile) {
            EXPECT_EQ(ReadAll(QString::fromStdString(file.utf8string())), "refused") << c.what;
        }
        // Rows using m_keyA must still find the stored entry with mtime 1000, and rows with a bad
        // key must find nothing, which reads as 0. The empty key is not passed to Get.
        EXPECT_EQ(c.key.empty() ? 0 : m_cache.Get(c.key).mtime, c.key == m_keyA ? 1000 : 0) << c.what;
    }
    EXPECT_EQ(ReadAll(PathOf(m_cache.Get(m_keyA))), "stored");
    EXPECT_FALSE(QFileInfo::exists(m_root.path() + "/escape"));
}

TEST_F(FileCacheTest, ADamagedOrEmptiedEntryReadsAsAbsent)
{
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("index.html", "a"), 1000));
    ASSERT_TRUE(m_cache.Put(m_keyB, Arrive("index.html", "b"), 1000));
    QFile entry(m_root.path() + "/cache/" + QString::fromStdString(m_keyA) + "/entry.json");
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Well-formed JSON with a non-zero time, but its version points out of the key's directory.
    // Get must answer 0 and not 5, so parsing alone is not enough to accept an entry.
    entry.write(R"({"version":"../../..","name":"passwd","mtime":5})");
    // Closing flushes the text to disk, where the Get below reads it.
    entry.close();
    // The opposite damage: the record stays, but the file it names is gone.
    ASSERT_TRUE(QFile::remove(PathOf(m_cache.Get(m_keyB))));

    EXPECT_EQ(m_cache.Get(m_keyA).mtime, 0);
    EXPECT_EQ(m_cache.Get(m_keyB).mtime, 0);
    ASSERT_TRUE(m_cache.Put(m_keyA, Arrive("index.html", "again"), 2000)) << "a damaged entry is simply replaced";
    EXPECT_EQ(ReadAll(PathOf(m_cache.Get(m_keyA))), "again");
}

// A child process stops dead (no destructors, no cleanup) at one point of Put; the cache must then
// hold a whole entry, old or new, and the next Put must clear what the crash left.
TEST_F(FileCacheTest, ACrashDuringPutLeavesAWholeEntry)
{
    struct Case {
        OnDiskFileCache::Stage stage;
        const char* expected;
    };
    for (const Case& c : {Case{OnDiskFileCache::Stage::Staged, "old"}, Case{OnDiskFileCache::Stage::Committed, "new"}}) {
        // Each case gets its own key, ending in "old" or "new", so the first crash leaves nothing
        // in the way of the second.
        const std::string key = AbstractFileCache::MakeCacheKey(std::string("http://127.0.0.1/crash/") + c.expected);
        {
            // An earlier run, gone by now, together with the lock its Put kept for its own Get.
            OnDiskFileCache earlier(m_root.path() + "/cache");
            ASSERT_TRUE(earlier.Put(key, Arrive("file.bin", "old"), 1000));
        }
        const ioPath incoming = Arrive("file.bin", "new");

        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            OnDiskFileCache dying(m_root.path() + "/cache");
            // Put calls the hook as it reaches a stage. Exit code 42 shows that the wanted stage
            // was reached, while 1 means Put returned without reaching it.
            dying.SetStageHook([&](OnDiskFileCache::Stage stage) {
                if (stage == c.stage)
                    _exit(42);
            });
            dying.Put(key, incoming, 2000);
            _exit(1); // the hook never ran
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42) << "the child stopped where asked";

        const AbstractFileCache::Entry entry = m_cache.Get(key);
        EXPECT_EQ(ReadAll(PathOf(entry)), c.expected);
        // Wrapping one side in std::string compares the text, not the pointers. Dying at Staged
        // gives "old" with 1000, dying at Committed gives "new" with 2000.
        EXPECT_EQ(entry.mtime, c.expected == std::string("old") ? 1000 : 2000);
        // Two directories in both cases: before the commit the new one is not yet in use, after it
        // the old one is not yet removed.
        EXPECT_EQ(VersionDirs(key).size(), 2) << "the crash left a second version behind";
    }
    // The next Put of a key clears the leftovers.
    const std::string key = AbstractFileCache::MakeCacheKey("http://127.0.0.1/crash/old");
    ASSERT_TRUE(m_cache.Put(key, Arrive("file.bin", "latest"), 3000));
    EXPECT_EQ(VersionDirs(key).size(), 1);
    EXPECT_EQ(ReadAll(PathOf(m_cache.Get(key))), "latest");
}

TEST_F(FileCacheTest, CopiesAFileFromAnotherFileSystemAndRemovesTheOriginal)
{
    QTemporaryDir shm("/dev/shm/brenvik-cache-test-XXXXXX");
    // A rename cannot cross file systems, so Put has to copy and then delete. On a single device
    // the test would pass without taking that path, hence the skip.
    if (!shm.isValid() || QStorageInfo(shm.path()).device() == QStorageInfo(m_root.path()).device())
        GTEST_SKIP() << "needs /dev/shm on another file system than the temporary directory";
    const ioPath file = Arrive("index.html", "crossing", shm.path());
    ASSERT_TRUE(m_cache.Put(m_keyA, file, 1000));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(file.utf8string())));
    EXPECT_EQ(ReadAll(PathOf(m_cache.Get(m_keyA))), "crossing");
}

TEST(FileCacheOpen, FailsWithAReasonWhereNoDirectoryCanBe)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile blocker(dir.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // The parent of this path is a regular file, so the directory cannot be created, whatever
    // rights the user running the test has.
    OnDiskFileCache cache(blocker.fileName() + "/cache");
    QString error;
    EXPECT_FALSE(cache.Open(&error));
    EXPECT_TRUE(error.contains(blocker.fileName())) << error.toStdString();

    // Neither "new" nor "cache" exists yet, so Open has to create both levels.
    OnDiskFileCache fresh(dir.path() + "/new/cache");
    ASSERT_TRUE(fresh.Open(&error));
    EXPECT_EQ(QFileInfo(dir.path() + "/new/cache").permissions() & (QFile::ReadOther | QFile::ReadGroup), 0)
        << "the cache may hold private downloads";
}

} // namespace

namespace {

using Brenvik::Fetch::PinningCache;

// The manager stores a changed file while the program still pins the entry it handed out for that
// download: the pin is the program's own and must not keep the new copy out.
TEST_F(FileCacheTest, PinningCacheStoresOverItsOwnPinAndKeepsOthersOut)
{
    // Kept as a shared pointer so the test can also reach the underlying cache directly, past
    // PinningCache.
    auto shared = std::make_shared<OnDiskFileCache>(m_root.path() + "/pinned");
    QString error;
    ASSERT_TRUE(shared->Open(&error)) << error.toStdString();
    PinningCache pinning(shared);
    ASSERT_TRUE(pinning.Put(m_keyA, Arrive("index.html", "v1"), 1000));
    // The returned entry is dropped at the end of this statement, yet the key stays pinned, so the
    // pin is a hold that PinningCache keeps itself.
    ASSERT_TRUE(pinning.Get(m_keyA).lock);
    ASSERT_TRUE(pinning.IsPinned(m_keyA));

    // The manager lets go of its own lock before storing; the program's pin is left.
    EXPECT_TRUE(pinning.Put(m_keyA, Arrive("index.html", "v2"), 2000)) << "a changed file replaces its entry";
    const AbstractFileCache::Entry stored = pinning.Get(m_keyA);
    EXPECT_EQ(ReadAll(PathOf(stored)), "v2");
    EXPECT_EQ(stored.mtime, 2000);

    // Another run's pin, by contrast, keeps the entry as it is.
    AbstractFileCache::Entry other = shared->Get(m_keyA);
    pinning.Release(m_keyA);
    EXPECT_FALSE(pinning.Put(m_keyA, Arrive("index.html", "v3"), 3000));
}

} // namespace
