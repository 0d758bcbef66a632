// The library's on-disk cache through Qt alone, as any host uses it: what it stores and hands out,
// what it does with a directory someone else has changed, keys that are not its own, and other
// processes that hold, or died holding, its entries.
#include "DownloadManager/OnDiskFileCache.h"
#include "tests/support/TestFiles.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>

namespace {

using Brenvik::ioPath;
using Brenvik::Core::AbstractFileCache;
using Brenvik::Util::OnDiskFileCache;
using Brenvik::Test::ReadFile;
using Brenvik::Test::WriteFile;

// Goes through UTF-8 on both sides, because QString::fromStdString reads its argument as UTF-8. An
// entry that was not served has an empty path and gives an empty string here.
QString PathOf(const AbstractFileCache::Entry& entry)
{
    return QString::fromStdString(entry.path.utf8string());
}

// Every file below `dir` with its content; links are listed, not followed.
std::map<std::string, std::string> Snapshot(const QString& dir)
{
    // A sorted map, so two snapshots compare equal whatever order the directory iteration happens
    // to take.
    std::map<std::string, std::string> files;
    // Hidden and System are needed to see dot files and dangling links; without them something
    // planted or created under such a name would slip past the comparison.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // The link test has to come first: isDir() follows links, so a link to a directory would
        // otherwise be recorded as "dir". A link is recorded without its target, so a snapshot
        // shows that a link is there but not where it leads.
        files[QDir(dir).relativeFilePath(path).toStdString()] = info.isSymLink() ? "link"
                                                                : info.isDir()   ? "dir"
                                                                                 : ReadFile(path).toStdString();
    }
    return files;
}

// A test name made of a case's description.
std::string NameOf(const char* what)
{
    std::string name;
    // GoogleTest accepts only letters, digits and underscores in a parameter name and wants each
    // name once per suite. "entry record is not JSON" becomes "entry_record_is_not_JSON", so two
    // descriptions that differ only in punctuation would collide. The cast matters because isalnum
    // is undefined for a negative char.
    for (const char* c = what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

// Builds an entry record with the fields a case wants to get right or wrong. The size goes in
// without quotes, so "5.5" becomes a JSON number rather than a string. Version and name are not
// escaped, so a caller must pass text that can stand inside a JSON string. The fixed mtime of 1000
// is the one Store uses.
QByteArray EntryJson(const QString& version, const QString& name, const QString& size)
{
    return QStringLiteral(R"({"version":"%1","name":"%2","mtime":1000,"size":%3})").arg(version, name, size).toUtf8();
}

// A cache in a fresh directory, a place where downloads "arrive", and canaries outside the cache
// that a link may point at.
class OnDiskFileCacheTest : public testing::Test {
protected:
    // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so no test runs on
    // a half-made fixture.
    void SetUp() override
    {
        ASSERT_TRUE(m_work.isValid());
        QString error;
        ASSERT_TRUE(m_cache.Open(&error)) << error.toStdString();
        // The canaries form a believable entry of their own: the record names v-aaaaaa/file.bin,
        // and its size of 7 is the length of "outside". A cache that followed a link here would
        // find everything in order, so a refusal has to come from noticing the link, not from a
        // mismatch.
        ASSERT_TRUE(WriteFile(Canaries() + "/entry.json", EntryJson("v-aaaaaa", "file.bin", "7")));
        ASSERT_TRUE(WriteFile(Canaries() + "/v-aaaaaa/file.bin", "outside"));
        ASSERT_TRUE(WriteFile(Canaries() + "/r-aaaaaa", "outside"));
        ASSERT_TRUE(WriteFile(Canaries() + "/notes.txt", "keep me"));
        // Taken after the last canary is written; a file added below this line would show up as a
        // change in the later comparisons.
        m_canariesBefore = Snapshot(Canaries());
    }

    // Has to stay the same path that m_cache is constructed with below, since the tests plant
    // files under Root() and expect m_cache to meet them.
    QString Root() const { return m_work.path() + "/cache"; }
    QString Canaries() const { return m_work.path() + "/canaries"; }
    // The key itself is the directory name, directly below the root. The relative paths in the
    // tampering cases count on this depth.
    QString KeyDir() const { return Root() + "/" + QString::fromStdString(m_key); }

    // Plays a finished download. Each call gets a numbered directory (downloads/0/, downloads/1/
    // and so on), so the same file name can arrive repeatedly without overwriting an earlier one
    // that a refused Put left in place. It returns a value, so it can use EXPECT but not ASSERT.
    ioPath Arrive(const QByteArray& content, const QString& name = QStringLiteral("file.bin"))
    {
        const QString path = m_work.path() + QStringLiteral("/downloads/%1/").arg(m_arrivals++) + name;
        EXPECT_TRUE(WriteFile(path, content));
        return ioPath(path.toStdString());
    }

    // What an earlier run left, that run and its locks gone; the entry's version directory.
    QString Store(const QByteArray& content)
    {
        OnDiskFileCache earlier(Root());
        EXPECT_TRUE(earlier.Put(m_key, Arrive(content), 1000));
        return QFileInfo(PathOf(earlier.Get(m_key))).path();
    }

    // The entry is whole again once a new download is stored, and nothing outside was touched.
    void ExpectReplacedByAFreshDownload()
    {
        // Content and mtime both differ from what Store wrote (2000 against 1000), so a leftover
        // of the old entry cannot pass for the new one. A failed ASSERT leaves only this helper;
        // the calling test goes on with its next line.
        ASSERT_TRUE(m_cache.Put(m_key, Arrive("fresh download"), 2000)) << "the entry is replaced";
        const AbstractFileCache::Entry fresh = m_cache.Get(m_key);
        const QString path = PathOf(fresh);
        EXPECT_EQ(ReadFile(path), "fresh download");
        EXPECT_EQ(fresh.mtime, 2000);
        // canonicalFilePath() resolves each link on the path, so the two are equal only if the
        // served path contains none, the temporary directory's own path included.
        EXPECT_EQ(QFileInfo(path).canonicalFilePath(), path) << "no link on the way to the served file";
        EXPECT_EQ(Snapshot(Canaries()), m_canariesBefore) << "the files a link pointed at are untouched";
    }

    // Must be declared before m_cache, whose initialiser asks it for the path. Destruction runs in
    // reverse, so the cache lets go of its files before the directory is removed.
    QTemporaryDir m_work;
    OnDiskFileCache m_cache{m_work.path() + "/cache"};
    // Made by the cache's own function, so it has the form that Get and Put accept;
    // KeysThatAreNotItsOwnReachNothing covers the other kind.
    const std::string m_key = AbstractFileCache::MakeCacheKey("http://127.0.0.1/dist/file.bin");
    std::map<std::string, std::string> m_canariesBefore;
    int m_arrivals = 0;
};

TEST_F(OnDiskFileCacheTest, StoresLooksUpAndReplacesAStaleCopy)
{
    const ioPath first = Arrive("first", "index.html");
    ASSERT_TRUE(m_cache.Put(m_key, first, 1700000000));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(first.utf8string()))) << "moved in, not copied";

    // A second object on the same directory stands in for a later run of the program: what it
    // finds must come from disk, not from the memory of m_cache.
    OnDiskFileCache nextRun(Root());
    // The Entry is a temporary, so its lock is gone at the end of this statement and only the path
    // is kept, to check later that the old file was removed.
    const QString firstPath = PathOf(nextRun.Get(m_key));
    {
        // Lives until the end of the block. While it does, the Put below must be refused; once it
        // is gone, the Put after the block must succeed.
        const AbstractFileCache::Entry entry = nextRun.Get(m_key);
        EXPECT_EQ(entry.mtime, 1700000000);
        EXPECT_EQ(entry.path.filename().utf8string(), "index.html") << "a 304 compares this name with the download's";
        EXPECT_EQ(ReadFile(PathOf(entry)), "first");
        EXPECT_TRUE(entry.lock);
        EXPECT_TRUE(nextRun.Contains(PathOf(entry)));
        // Shares the root's leading characters without lying below it: ".../cache-other/x" would
        // be accepted by a plain prefix comparison with ".../cache".
        EXPECT_FALSE(nextRun.Contains(Root() + "-other/x"));
        // An mtime of 0 is how a miss is reported, which is also why
        // RefusesFilesItCannotKeepAsTheyAre expects a Put with mtime 0 to fail.
        EXPECT_EQ(nextRun.Get(AbstractFileCache::MakeCacheKey("http://127.0.0.1/other")).mtime, 0);

        const ioPath newer = Arrive("newer", "index.html");
        EXPECT_FALSE(m_cache.Put(m_key, newer, 1700000500)) << "a handed-out entry is not replaced";
        EXPECT_EQ(ReadFile(QString::fromStdString(newer.utf8string())), "newer") << "a refused file stays";
    }

    // The copy went stale on the server: the new one takes its place, the old one goes.
    ASSERT_TRUE(m_cache.Put(m_key, Arrive("second", "renamed.html"), 1700000500));
    // Asked of the object that served the old copy before, so it must look at the disk again and
    // not answer from what it once read.
    const AbstractFileCache::Entry entry = nextRun.Get(m_key);
    EXPECT_EQ(entry.mtime, 1700000500);
    EXPECT_EQ(entry.path.filename().utf8string(), "renamed.html");
    EXPECT_EQ(ReadFile(PathOf(entry)), "second");
    EXPECT_FALSE(QFileInfo::exists(firstPath));
    // The new file has a different name, so finding the new one is not enough: the count shows
    // that the old version directory went too.
    EXPECT_EQ(QDir(KeyDir()).entryList({"v-*"}, QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

// One way of spoiling a stored entry. The description also becomes the test's name through NameOf.
// The function returns false if it could not do its damage, so that a failed setup is not mistaken
// for the cache refusing the entry.
struct Tamper {
    const char* what;
    // Changes the stored entry; its argument is the entry's version directory.
    std::function<bool(const QString& keyDir, const QString& versionDir, const QString& canaries)> apply;
};

// GoogleTest builds a new fixture for each parameter, so every case starts with its own directory
// and no damage carries over to the next.
class DamagedEntry : public OnDiskFileCacheTest, public testing::WithParamInterface<Tamper> {};

TEST_P(DamagedEntry, IsNotServedAndGivesWayToTheNextDownload)
{
    // Stored through another object, so m_cache meets the damaged entry for the first time in the
    // Get below.
    const QString versionDir = Store("cached");
    ASSERT_FALSE(versionDir.isEmpty());
    ASSERT_TRUE(GetParam().apply(KeyDir(), versionDir, Canaries())) << "the tampering itself failed";

    {
        // Kept in a block so that whatever Get returned is released before the replacement is
        // stored; a lock still held would make that Put fail for the wrong reason.
        const AbstractFileCache::Entry damaged = m_cache.Get(m_key);
        EXPECT_FALSE(damaged.lock) << "served " << damaged.path.utf8string();
        EXPECT_TRUE(damaged.path.empty());
        EXPECT_EQ(damaged.mtime, 0);
    }
    // Compared once before the Put as well, so that a change made by the lookup can be told from
    // one made by the replacement, which ExpectReplacedByAFreshDownload checks.
    EXPECT_EQ(Snapshot(Canaries()), m_canariesBefore) << "looking at it touched what a link points at";
    ExpectReplacedByAFreshDownload();
}

// The record stores the bare directory name, so a case that spoils another field passes the real
// version through here and leaves that field correct.
QString VersionOf(const QString& versionDir)
{
    return QFileInfo(versionDir).fileName();
}

bool ReplaceWithDirectory(const QString& path)
{
    // The inner directory keeps the planted one from being empty, so the cache cannot clear it
    // with a plain rmdir. If there was no file to remove, the result is false and the case fails
    // as badly set up.
    return QFile::remove(path) && QDir().mkpath(path + "/inside");
}

INSTANTIATE_TEST_SUITE_P(
    OnDiskFileCache, DamagedEntry,
    testing::Values(
        Tamper{"entry record is not JSON",
               [](const QString& key, const QString&, const QString&) { return WriteFile(key + "/entry.json", "{\"ver"); }},
        Tamper{"entry record is larger than any record",
               [](const QString& key, const QString& version, const QString&) {
                   return WriteFile(
                       key + "/entry.json",
                       EntryJson(VersionOf(version), "file.bin", "6").replace("}", "," + QByteArray(70000, ' ') + "}"));
               }},
        Tamper{"version names a directory outside",
               [](const QString& key, const QString&, const QString&) {
                   // Seen from the key directory, the two steps up lead through the cache root to
                   // the work directory, and so to canaries/v-aaaaaa. The size 7 fits "outside"
                   // there, which leaves the version's form as the only thing to object to.
                   return WriteFile(key + "/entry.json", EntryJson("../../canaries/v-aaaaaa", "file.bin", "7"));
               }},
        Tamper{"file name is a path",
               [](const QString& key, const QString& version, const QString&) {
                   // One step more than in the case above, because a file name is resolved from
                   // the version directory. It reaches canaries/notes.txt, whose "keep me" is 7
                   // bytes long, so the recorded size agrees.
                   return WriteFile(key + "/entry.json", EntryJson(VersionOf(version), "../../../canaries/notes.txt", "7"));
               }},
        Tamper{"file name is hidden",
               [](const QString& key, const QString& version, const QString&) {
                   // The hidden file really exists and holds the 6 bytes the record claims, so
                   // only the leading dot can be the ground for refusing it.
                   return WriteFile(version + "/.profile", "cached") &&
                          WriteFile(key + "/entry.json", EntryJson(VersionOf(version), ".profile", "6"));
               }},
        Tamper{"recorded size is no whole number",
               [](const QString& key, const QString& version, const QString&) {
                   // Still valid JSON and still a number; a reader that simply truncated it would
                   // get 5.
                   return WriteFile(key + "/entry.json", EntryJson(VersionOf(version), "file.bin", "5.5"));
               }},
        Tamper{"recorded size is not the file's",
               [](const QString& key, const QString& version, const QString&) {
                   // The stored "cached" has 6 bytes, so the record is off by one and otherwise
                   // correct, as with a file that was cut short.
                   return WriteFile(key + "/entry.json", EntryJson(VersionOf(version), "file.bin", "7"));
               }},
        Tamper{"entry record is a directory", [](const QString& key, const QString&,
                                                 const QString&) { return ReplaceWithDirectory(key + "/entry.json"); }},
        Tamper{"cached file is a directory",
               [](const QString&, const QString& version, const QString&) {
                   return ReplaceWithDirectory(version + "/file.bin");
               }},
        Tamper{"version directory is a file",
               [](const QString&, const QString& version, const QString&) {
                   // The name the record gives still exists, but as a plain file, so a check for
                   // mere existence would not catch it.
                   return QDir(version).removeRecursively() && WriteFile(version, "cached");
               }},
        Tamper{"entry directory is a link",
               [](const QString& key, const QString&, const QString& canaries) {
                   // The linked directory has an entry.json and a matching version directory, so
                   // following the link would serve "outside" as the cached file.
                   return QDir(key).removeRecursively() && QFile::link(canaries, key);
               }},
        Tamper{"readers directory is a link",
               [](const QString& key, const QString&, const QString& canaries) {
                   // A reader file created through this link would land among the canaries, where
                   // the snapshot comparison finds it.
                   return QDir(key + "/readers").removeRecursively() && QFile::link(canaries, key + "/readers");
               }},
        Tamper{"Put lock is a dangling link",
               [](const QString& key, const QString&, const QString& canaries) {
                   // Opening it to lock would create a file where it points.
                   return QFile::link(canaries + "/made-by-the-cache", key + "/lock");
               }},
        Tamper{"Put lock is a directory",
               [](const QString& key, const QString&, const QString&) { return QDir().mkpath(key + "/lock/x"); }},
        Tamper{"readers directory is a file",
               [](const QString& key, const QString&, const QString&) {
                   // Here no reader file can be created at all, so the entry cannot be locked for
                   // reading; the next Put has to put a real directory in its place.
                   return QDir(key + "/readers").removeRecursively() && WriteFile(key + "/readers", "");
               }}),
    [](const testing::TestParamInfo<Tamper>& info) { return NameOf(info.param.what); });

// What a crash, a power loss or someone else leaves beside an entry that is itself whole: it is
// served, and it keeps no later download from replacing it.
struct Leftover {
    // Something planted next to an intact entry. Unlike a Tamper it must not stop the entry from
    // being served, and the path tells the test what has to be gone after the replacement.
    const char* what;
    std::function<bool(const QString& keyDir, const QString& canaries)> apply;
    const char* path; // below the key directory; gone once the entry is replaced
};

class LeftoverBesideAnEntry : public OnDiskFileCacheTest, public testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverBesideAnEntry, KeepsNoDownloadOut)
{
    Store("cached");
    ASSERT_TRUE(GetParam().apply(KeyDir(), Canaries())) << "planting it failed";
    // The temporary Entry ends with this statement, so it is not what the following Put has to get
    // past.
    EXPECT_EQ(ReadFile(PathOf(m_cache.Get(m_key))), "cached");
    ExpectReplacedByAFreshDownload();
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too;
    // otherwise a link that stayed behind could count as removed.
    EXPECT_FALSE(QFileInfo(KeyDir() + "/" + GetParam().path).exists() ||
                 QFileInfo(KeyDir() + "/" + GetParam().path).isSymLink());
}

bool Age(const QString& path)
{
    // The file must be open for setFileTime to work. ReadWrite leaves the content alone, where
    // WriteOnly by itself would truncate it, and a lock file's text must survive the ageing.
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime);
}

INSTANTIATE_TEST_SUITE_P(
    OnDiskFileCache, LeftoverBesideAnEntry,
    testing::Values(
        Leftover{"an empty reader file",
                 [](const QString& key, const QString&) { return WriteFile(key + "/readers/r-zzzzzz", ""); },
                 "readers/r-zzzzzz"},
        Leftover{"a reader file of garbage",
                 [](const QString& key, const QString&) { return WriteFile(key + "/readers/r-zzzzzz", "\x01\x02\n\n"); },
                 "readers/r-zzzzzz"},
        Leftover{"a reader file that is a link",
                 [](const QString& key, const QString& canaries) {
                     // Clearing this must remove the link and not its target: the test wants the
                     // link gone and the canary r-aaaaaa unchanged.
                     return QFile::link(canaries + "/r-aaaaaa", key + "/readers/r-zzzzzz");
                 },
                 "readers/r-zzzzzz"},
        Leftover{"a reader that is a directory",
                 [](const QString& key, const QString&) { return QDir().mkpath(key + "/readers/r-zzzzzz/x"); },
                 "readers/r-zzzzzz"},
        Leftover{"an old Put lock that names no holder",
                 [](const QString& key, const QString&) { return WriteFile(key + "/lock", "") && Age(key + "/lock"); },
                 "lock"},
        Leftover{"a half-written entry record",
                 [](const QString& key, const QString&) { return WriteFile(key + "/entry.json.Ab12Cd", "{\"vers"); },
                 "entry.json.Ab12Cd"}),
    [](const testing::TestParamInfo<Leftover>& info) { return NameOf(info.param.what); });

// The same in the directory of the objects' owner files, which every key's lock files name.
struct OwnersLeftover {
    // Takes the owners directory instead of a key directory, because that one lies directly below
    // the root and is shared by all keys.
    const char* what;
    std::function<bool(const QString& owners, const QString& canaries)> apply;
};

class LeftoverAmongOwners : public OnDiskFileCacheTest, public testing::WithParamInterface<OwnersLeftover> {};

TEST_P(LeftoverAmongOwners, KeepsNoDownloadOut)
{
    Store("cached");
    const QString owners = Root() + "/owners";
    ASSERT_TRUE(GetParam().apply(owners, Canaries())) << "planting it failed";
    EXPECT_EQ(ReadFile(PathOf(m_cache.Get(m_key))), "cached");
    ExpectReplacedByAFreshDownload();
    // isDir() is also true for a link to a directory, so the second test is needed to show that a
    // planted link was replaced by a real directory.
    EXPECT_TRUE(QFileInfo(owners).isDir() && !QFileInfo(owners).isSymLink());
    // Hidden and System entries are counted as well, so a leftover link cannot escape the count.
    // The object used by Store is gone by now and must have left no owner file of its own.
    EXPECT_EQ(QDir(owners).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(), 1)
        << "this object's owner file alone";
}

INSTANTIATE_TEST_SUITE_P(
    OnDiskFileCache, LeftoverAmongOwners,
    testing::Values(
        OwnersLeftover{"the directory is a link",
                       [](const QString& owners, const QString& canaries) {
                           // The canaries hold nothing named like the planted owner files, but an
                           // owner file made through this link would appear there and change the
                           // snapshot.
                           return QDir(owners).removeRecursively() && QFile::link(canaries, owners);
                       }},
        OwnersLeftover{"the directory is a file",
                       [](const QString& owners, const QString&) {
                           return QDir(owners).removeRecursively() && WriteFile(owners, "");
                       }},
        OwnersLeftover{"an old owner file that names no process",
                       [](const QString& owners, const QString&) {
                           // An empty file names no process to look for, so its age is all that
                           // marks it as abandoned; hence the call to Age.
                           return WriteFile(owners + "/o-zzzzzz", "") && Age(owners + "/o-zzzzzz");
                       }},
        OwnersLeftover{"an owner file of a process that is gone",
                       [](const QString& owners, const QString&) {
                           // QLockFile's text for a process number beyond any a system hands out.
                           return WriteFile(owners + "/o-zzzzzz",
                                            "2000000000\nneighbour\n" + QSysInfo::machineHostName().toUtf8() + "\n" +
                                                QSysInfo::machineUniqueId() + "\n" + QSysInfo::bootUniqueId() + "\n");
                       }},
        OwnersLeftover{"an owner file that is a link",
                       [](const QString& owners, const QString& canaries) {
                           return QFile::link(canaries + "/r-aaaaaa", owners + "/o-zzzzzz");
                       }},
        OwnersLeftover{"an owner file that is a directory",
                       [](const QString& owners, const QString&) { return QDir().mkpath(owners + "/o-zzzzzz/x"); }}),
    [](const testing::TestParamInfo<OwnersLeftover>& info) { return NameOf(info.param.what); });

// The Put lock is there: the entry is not used, since it may be replaced this very moment.
TEST_F(OnDiskFileCacheTest, AFreshPutLockWithoutAHolderIsTakenForARunningPut)
{
    Store("cached");
    ASSERT_TRUE(WriteFile(KeyDir() + "/lock", ""));
    EXPECT_FALSE(m_cache.Get(m_key).lock);
    EXPECT_FALSE(m_cache.Put(m_key, Arrive("new"), 2000)) << "its process may be writing it still";
    // Nothing but the time changes between the refused Put and the accepted one: the lock is still
    // empty and still names nobody.
    ASSERT_TRUE(Age(KeyDir() + "/lock"));
    EXPECT_TRUE(m_cache.Put(m_key, Arrive("new"), 2000)) << "an old one is a stopped process's";
}

TEST_F(OnDiskFileCacheTest, KeysThatAreNotItsOwnReachNothing)
{
    // The string with the embedded NUL is built with an explicit length, since construction from a
    // plain literal would stop at the NUL and drop the "/../escape" part. The 129 letters are all
    // valid hexadecimal digits, so only the length of that key is wrong.
    const std::string keys[] = {
        "",
        "..",
        "../escape",
        "/absolute/path",
        "0123456789abcdef/../../escape",
        "0123456789abcdef\\..\\..\\escape",
        std::string("0123456789abcdef\0/../escape", 28),
        "0123456789ABCDEF0123456789ABCDEF",
        "0123456789abcdeg",
        "0123456789abcdef\n",
        "0123456789abcde", // too short
        std::string(129, 'a'),
        "c:0123456789abcdef",
    };
    for (const std::string& key : keys) {
        // PrintToString escapes the newline and NUL bytes, so a failure message shows which key it
        // was.
        SCOPED_TRACE(testing::PrintToString(key));
        const ioPath file = Arrive("refused");
        EXPECT_FALSE(m_cache.Put(key, file, 1000));
        EXPECT_EQ(ReadFile(QString::fromStdString(file.utf8string())), "refused") << "the file stays where it was";
        const AbstractFileCache::Entry entry = m_cache.Get(key);
        EXPECT_FALSE(entry.lock);
        EXPECT_EQ(entry.mtime, 0);
    }
    // Refusal has to come before anything is created: not even an owners directory or an empty key
    // directory may appear below the root.
    EXPECT_TRUE(
        QDir(Root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty());
    // This is where "../escape" would lead when appended to the root.
    EXPECT_FALSE(QFileInfo::exists(m_work.path() + "/escape"));
    EXPECT_EQ(Snapshot(Canaries()), m_canariesBefore);
}

TEST_F(OnDiskFileCacheTest, RefusesFilesItCannotKeepAsTheyAre)
{
    struct Case {
        const char* what;
        // A function rather than a path, so each file is made when its case runs and is not left
        // lying about during the earlier ones.
        std::function<ioPath()> file;
        std::time_t mtime;
    };
    const Case cases[] = {
        {"no modification time", [&] { return Arrive("x"); }, 0},
        {"no Last-Modified (the downloader's 0xFFFFFFFF)", [&] { return Arrive("x"); }, 0xFFFFFFFF},
        {"a hidden name", [&] { return Arrive("x", ".hidden"); }, 1000},
        {"a missing file", [&] { return ioPath((m_work.path() + "/gone/file.bin").toStdString()); }, 1000},
        {"a directory",
         [&] {
             QDir().mkpath(m_work.path() + "/a-directory");
             return ioPath((m_work.path() + "/a-directory").toStdString());
         },
         1000},
        {"a link",
         [&] {
             // The target is a real, readable file, so nothing but the link itself is wrong with
             // it. The last checks of the test want both the link and its target still in place.
             QFile::link(Canaries() + "/notes.txt", m_work.path() + "/link.txt");
             return ioPath((m_work.path() + "/link.txt").toStdString());
         },
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(m_cache.Put(m_key, c.file(), c.mtime));
        // The key has no entry when the test begins, so an mtime of 0 after each case shows that a
        // refused Put left nothing that could be served.
        EXPECT_EQ(m_cache.Get(m_key).mtime, 0);
    }
    EXPECT_EQ(Snapshot(Canaries()), m_canariesBefore);
    EXPECT_TRUE(QFileInfo(m_work.path() + "/link.txt").isSymLink());
}

// Another process on the same directory: it holds an entry, or died holding one, or died in the
// middle of storing one. A process that is gone never keeps an entry locked.
struct Neighbour {
    const char* what;
    // Passed to the helper program as it stands, compared in the test body and used for the test's
    // name, so a change here has to be made in the helper too.
    const char* action;
    bool putAcceptedWhileItRuns;
    const char* servedAfter; // what Get serves once the neighbour is gone
    bool servedWhileItRuns = true; // checked with putAcceptedWhileItRuns, for a neighbour that waits
};

class OtherProcess : public OnDiskFileCacheTest, public testing::WithParamInterface<Neighbour> {};

TEST_P(OtherProcess, HoldsOnlyWhileItRuns)
{
    const Neighbour& n = GetParam();
    Store("old");
    const ioPath incoming = Arrive("new");
    QStringList arguments = {Root(), QString::fromStdString(m_key), n.action};
    // The actions that store something end in "staged" or "committed" and also need a file and its
    // mtime; "hold" and "die-holding" only read. The same flag decides which word the helper is
    // expected to say.
    const bool putting = QByteArray(n.action).endsWith("staged") || QByteArray(n.action).endsWith("committed");
    if (putting)
        arguments << QString::fromStdString(incoming.utf8string()) << "2000";

    QProcess neighbour;
    neighbour.start(BRENVIK_CACHE_NEIGHBOUR, arguments);
    ASSERT_TRUE(neighbour.waitForStarted(10000)) << neighbour.errorString().toStdString();
    // The helper's line is the signal that it has reached its state. Checking the cache any
    // earlier would race with its start.
    ASSERT_TRUE(neighbour.waitForReadyRead(10000)) << "the neighbour said nothing";
    const QByteArray said = neighbour.readLine().trimmed();
    ASSERT_EQ(said, putting ? "stopped" : "held");

    // The two actions that wait for input can be examined while the process lives. A reader lets
    // others read but not replace, so "hold" gives a lock and a refused Put; a running Put allows
    // neither. The dying ones are examined only after their exit.
    if (std::string(n.action) == "hold" || std::string(n.action) == "pause-staged") {
        EXPECT_EQ(m_cache.Get(m_key).lock != nullptr, n.servedWhileItRuns);
        EXPECT_EQ(m_cache.Put(m_key, Arrive("mine"), 3000), n.putAcceptedWhileItRuns);
        // Lets the helper go on: "hold" releases the entry, and "pause-staged" finishes its Put,
        // which is why "new" is served afterwards.
        neighbour.write("done\n");
    }
    ASSERT_TRUE(neighbour.waitForFinished(10000)) << "the neighbour did not end";
    ASSERT_EQ(neighbour.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(neighbour.exitCode(), 0);

    {
        const AbstractFileCache::Entry entry = m_cache.Get(m_key);
        EXPECT_TRUE(entry.lock) << "a lock of a process that is gone is not held";
        // The commit is the dividing line: a process that died after staging leaves "old" in
        // force, one that died after committing leaves "new".
        EXPECT_EQ(ReadFile(PathOf(entry)), n.servedAfter);
    }
    // The Entry above had to end first. This Put is also what triggers the clearing that the
    // counts below look at.
    ASSERT_TRUE(m_cache.Put(m_key, Arrive("latest"), 4000));
    EXPECT_EQ(QDir(KeyDir()).entryList({"v-*"}, QDir::Dirs | QDir::NoDotAndDotDot).size(), 1)
        << "what the neighbour left is cleared";
    EXPECT_EQ(QDir(KeyDir() + "/readers").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1)
        << "only the reader this object's Put keeps for its Get";
    EXPECT_FALSE(QFileInfo::exists(KeyDir() + "/lock"));
    EXPECT_EQ(QDir(Root() + "/owners").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1)
        << "only this object's owner file";
    EXPECT_EQ(ReadFile(PathOf(m_cache.Get(m_key))), "latest");
}

INSTANTIATE_TEST_SUITE_P(OnDiskFileCache, OtherProcess,
                         testing::Values(Neighbour{"holds the entry", "hold", false, "old"},
                                         Neighbour{"died holding the entry", "die-holding", true, "old"},
                                         Neighbour{"died once the new file was staged", "die-staged", true, "old"},
                                         Neighbour{"died once the new entry was committed", "die-committed", true,
                                                   "new"},
                                         Neighbour{"is storing a new file", "pause-staged", false, "new", false}),
                         [](const testing::TestParamInfo<Neighbour>& info) { return NameOf(info.param.action); });

// A live neighbour whose lock file names a process that this one cannot see (one in a sandbox of
// its own numbers processes differently): its entry and its Put are still not taken from it.
TEST_F(OnDiskFileCacheTest, ALiveNeighbourKeepsWhatItHoldsWhenItsProcessCannotBeSeen)
{
    struct Case {
        const char* action;
        const char* lockFile; // below the key directory: the neighbour's lock, rewritten
        bool servedWhileItRuns;
        const char* servedAfter;
    };
    const Case cases[] = {
        {"hold", "readers", true, "old"},
        {"pause-staged", "lock", false, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // Both rounds share one fixture and one key, so the first round's entry is removed before
        // the next is stored.
        QDir(KeyDir()).removeRecursively();
        Store("old");
        QProcess neighbour;
        neighbour.start(BRENVIK_CACHE_NEIGHBOUR, {Root(), QString::fromStdString(m_key), c.action,
                                                  QString::fromStdString(Arrive("new").utf8string()), "2000"});
        ASSERT_TRUE(neighbour.waitForStarted(10000)) << neighbour.errorString().toStdString();
        ASSERT_TRUE(neighbour.waitForReadyRead(10000)) << "the neighbour said nothing";
        ASSERT_TRUE(neighbour.readLine().startsWith(c.servedWhileItRuns ? "held" : "stopped"));

        // Every lock file the neighbour wrote, and what it holds open, now names a process number
        // beyond any a system hands out.
        QStringList lockFiles = {KeyDir() + "/" + c.lockFile};
        // The two cases differ in kind: "lock" is the file itself, while "readers" is a directory
        // whose file has a name not known beforehand. Exactly one is expected there, as the object
        // used by Store is gone and m_cache holds nothing.
        if (QFileInfo(lockFiles.first()).isDir()) {
            const QStringList readers = QDir(lockFiles.first()).entryList(QDir::Files);
            ASSERT_EQ(readers.size(), 1);
            lockFiles.first() += "/" + readers.first();
        }
        for (const QString& owner : QDir(Root() + "/owners").entryList(QDir::Files))
            lockFiles << Root() + "/owners/" + owner;
        for (const QString& path : lockFiles) {
            const QByteArray text = ReadFile(path);
            // Swaps the first line only: a text starting "1234\n" becomes "2000000000\n", with all
            // that follows unchanged. Judged by the process number alone, the neighbour would now
            // look dead.
            ASSERT_TRUE(WriteFile(path, "2000000000" + text.mid(text.indexOf('\n')))) << path.toStdString();
        }

        // Same outcome as for a neighbour that can be seen: a held entry may still be read, one
        // being replaced may not.
        EXPECT_EQ(m_cache.Get(m_key).lock != nullptr, c.servedWhileItRuns);
        EXPECT_FALSE(m_cache.Put(m_key, Arrive("mine"), 3000)) << "taken from a live neighbour";
        neighbour.write("done\n");
        ASSERT_TRUE(neighbour.waitForFinished(10000)) << "the neighbour did not end";
        EXPECT_EQ(neighbour.exitCode(), 0);
        EXPECT_EQ(ReadFile(PathOf(m_cache.Get(m_key))), c.servedAfter);
    }
}

// Once a dead process's owner file is cleared, another process may draw its name (a forked child
// draws its parent's random names): the dead process's lock files are not kept by that one.
TEST_F(OnDiskFileCacheTest, ALockFileOfAProcessThatIsGoneIsNotKeptByANewOwnerFileOfItsName)
{
    Store("old");
    QProcess neighbour;
    neighbour.start(BRENVIK_CACHE_NEIGHBOUR, {Root(), QString::fromStdString(m_key), "die-holding"});
    // Waiting for the end first is fine, since QProcess keeps the output it has received and
    // readLine can still fetch it.
    ASSERT_TRUE(neighbour.waitForFinished(10000)) << "the neighbour did not end";
    ASSERT_EQ(neighbour.readLine().trimmed(), "held");

    // This lookup has two effects the test builds on: m_cache gets an owner file, and the dead
    // neighbour's is removed. Its own reader file goes with the temporary Entry, so the one found
    // below is the neighbour's.
    ASSERT_TRUE(m_cache.Get(m_key).lock) << "this object's owner file is made";
    const QStringList owners = QDir(Root() + "/owners").entryList(QDir::Files);
    ASSERT_EQ(owners.size(), 1) << "the neighbour's owner file is cleared";
    const QStringList readers = QDir(KeyDir() + "/readers").entryList(QDir::Files);
    ASSERT_EQ(readers.size(), 1) << "the neighbour's reader file, not yet judged";
    const QString reader = KeyDir() + "/readers/" + readers.first();
    QByteArray text = ReadFile(reader);
    // The index is that of the newline before the owner line, so left(owner) below keeps the lines
    // ahead of it. A result of -1 would mean there is no such line, and the rewriting would be
    // pointless.
    const int owner = text.indexOf("\nowner o-");
    ASSERT_GT(owner, 0) << text.toStdString();
    // The lines that describe the dead process stay as they were; only the owner name changes, to
    // that of a file which exists and belongs to a live object.
    ASSERT_TRUE(WriteFile(reader, text.left(owner) + "\nowner " + owners.first().toLatin1() + "\n"));

    // Accepted only if the cache does not take the live owner file as proof that the reader is
    // alive. Otherwise the entry would stay locked for as long as m_cache exists.
    EXPECT_TRUE(m_cache.Put(m_key, Arrive("new"), 2000));
    EXPECT_EQ(ReadFile(PathOf(m_cache.Get(m_key))), "new");
}

} // namespace
