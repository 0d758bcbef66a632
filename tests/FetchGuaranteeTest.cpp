// What brenvik-fetch promises about the files it leaves while others work beside it: an existing
// output name never disappears during an --overwrite replace, and a cache shared with another
// process only ever hands out whole files.
#include "DownloadManager/OnDiskFileCache.h"

#include "tests/support/FetchProgramTest.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Brenvik::ioPath;
using Brenvik::Core::AbstractFileCache;
using Brenvik::Util::OnDiskFileCache;
using Brenvik::Test::FetchRun;
using Brenvik::Test::FetchSandbox;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;

const char* const kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";

class FetchGuaranteeTest : public Brenvik::Test::FetchProgramTest {
protected:
    FetchGuaranteeTest() : FetchProgramTest(CacheBelowHome({"staging"})) {}
};

// A file that names its own version in its first line, so that a reader can tell a whole copy of
// any version from a mixed, cut or missing one.
QByteArray Version(int n)
{
    QByteArray content = QByteArray("version ") + QByteArray::number(n).rightJustified(8, '0') + "\n";
    content.reserve(256 << 10);
    for (int i = 0; content.size() < (256 << 10); ++i)
        content += char('a' + (i * 7 + n) % 26);
    return content;
}

bool IsWholeVersion(const QByteArray& content)
{
    const int n = content.mid(8, 8).toInt();
    return content.startsWith("version ") && content == Version(n);
}

TEST_F(FetchGuaranteeTest, OverwriteReplacesTheOutputWithoutAMomentWithoutIt)
{
    TestHttpServer server;
    server.On("/file.bin", [](const HttpRequest& request) {
        if (request.HasHeader("If-Modified-Since"))
            return HttpResponse::Status(304);
        return HttpResponse::Ok(Version(2).toStdString(), {{"Last-Modified", kLastModified}});
    });
    struct Case {
        const char* what;
        QStringList options;
    };
    // The first places the downloaded file itself, the second a copy out of the cache.
    const Case cases[] = {
        {"downloaded", {"--no-cache"}},
        {"from the cache", {"--cache-dir", Path("cache")}},
    };
    ASSERT_EQ(FetchJson({"--cache-dir", Path("cache"), "--overwrite", server.Url("/file.bin")}).exitCode, 0)
        << "fills the cache";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(QFile::remove(Path("out/file.bin")));
        {
            QFile old(Path("out/file.bin"));
            ASSERT_TRUE(old.open(QIODevice::WriteOnly) && old.write(Version(1)) > 0);
        }
        // Every change to the directory's names, in order: a replace by rename shows no removal of
        // the name and no move away from it.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(Path("out")).constData(),
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
                  0);

        const FetchRun run = FetchJson(c.options + QStringList({"--overwrite", server.Url("/file.bin")}));
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        ASSERT_EQ(run.json.size(), 1u) << run.err.toStdString();
        EXPECT_EQ(run.json[0]["fromCache"].toBool(), c.options.contains("--cache-dir"));
        EXPECT_TRUE(ReadAll(Path("out/file.bin")) == Version(2));

        std::vector<std::string> gaps;
        bool replaced = false;
        alignas(inotify_event) char buffer[1 << 16];
        ssize_t n;
        while ((n = ::read(watch, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                const std::string name = event->len > 0 ? event->name : "";
                if (name == "file.bin" && (event->mask & (IN_DELETE | IN_MOVED_FROM)))
                    gaps.push_back(event->mask & IN_DELETE ? "removed" : "moved away");
                if (name == "file.bin" && (event->mask & IN_MOVED_TO))
                    replaced = true;
                p += sizeof(inotify_event) + event->len;
            }
        }
        ::close(watch);
        EXPECT_TRUE(gaps.empty()) << "file.bin was " << gaps.front() << " before its replacement arrived";
        EXPECT_TRUE(replaced) << "the new file was renamed onto the name";
    }
}

// This process stores a new version of one URL's entry before each run of the program, in another
// process, and tries to store yet another while that run holds the entry it was handed. Every
// copy handed out must be the version stored before the run, whole.
TEST_F(FetchGuaranteeTest, CacheSharedWithAStoringProcessHandsOutOnlyWholeFiles)
{
    const QString staged = Path("staging/shared.bin");
    auto stage = [&](int n) {
        QFile file(staged);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(Version(n)) > 0;
    };
    // Used by this thread between runs and by the server's thread during them, never both at once.
    std::mutex storerMutex;
    OnDiskFileCache storer(Path("cache"));
    QString error;
    ASSERT_TRUE(storer.Open(&error)) << error.toStdString();
    std::string key;
    std::atomic<int> replacedDuringRun{0};

    TestHttpServer server;
    server.On("/shared.bin", [&](const HttpRequest& request) {
        if (!request.HasHeader("If-Modified-Since"))
            return HttpResponse::Ok(Version(0).toStdString(), {{"Last-Modified", kLastModified}});
        // The run has been handed its entry and asks whether it is current: store over it now.
        std::lock_guard<std::mutex> lock(storerMutex);
        if (stage(999) && storer.Put(key, ioPath(staged.toStdString()), 5000))
            ++replacedDuringRun;
        return HttpResponse::Status(304);
    });
    const QString url = server.Url("/shared.bin");
    key = AbstractFileCache::MakeCacheKey(url.toStdString());

    for (int n = 1; n <= 8 && !HasFailure(); ++n) {
        {
            std::lock_guard<std::mutex> lock(storerMutex);
            ASSERT_TRUE(stage(n) && storer.Put(key, ioPath(staged.toStdString()), 1000 + n))
                << "between runs nobody holds the entry";
        }
        QDir(Path("out")).removeRecursively();
        const FetchRun run = FetchJson({"--cache-dir", Path("cache"), url});
        EXPECT_EQ(run.exitCode, 0) << "run " << n << ": " << run.err.toStdString();
        ASSERT_EQ(run.json.size(), 1u) << run.err.toStdString();
        EXPECT_TRUE(run.json[0]["fromCache"].toBool()) << "run " << n;
        const QByteArray content = ReadAll(Path("out/shared.bin"));
        EXPECT_TRUE(content == Version(n))
            << "run " << n << " handed out " << content.size() << " bytes of " << content.left(16).toStdString()
            << (IsWholeVersion(content) ? "" : " (not whole)");
    }
    EXPECT_EQ(replacedDuringRun.load(), 0) << "the entry was replaced while a run held it";
}

// -O naming an existing node that is not a regular file: written into in place, or refused; the
// node itself is never replaced by a regular file. The nodes are the test's own, never /dev's.
TEST_F(FetchGuaranteeTest, OutputOntoADeviceOrFifoWritesIntoItOrRefusesNeverReplacesIt)
{
    const QByteArray body = Version(7);
    TestHttpServer server;
    server.On("/data.bin", HttpResponse::Ok(body.toStdString(), {{"Last-Modified", kLastModified}}));
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        mode_t type;
        dev_t device;
        bool needsRoot;
        bool reader;  // a FIFO with its reader open
        int exitCode; // 0: written into; 2: refused as a usage error; 3: a file error
    };
    const Case cases[] = {
        {"a character device that discards (1:3)", S_IFCHR, makedev(1, 3), true, false, 0},
        {"a FIFO with a reader", S_IFIFO, 0, false, true, 0},
        {"a FIFO nobody reads", S_IFIFO, 0, false, false, 3},
        // Of no driver, so nothing could reach a disk even if it were opened.
        {"a block device", S_IFBLK, makedev(240, 77), true, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        const QString node = Path("staging/node");
        QFile::remove(node);
        ASSERT_EQ(::mknod(QFile::encodeName(node).constData(), c.type | 0600, c.device), 0) << std::strerror(errno);
        // The reader keeps a writer of its own open, so that it waits for the program's bytes
        // instead of seeing an end before the program opens the FIFO; closing it ends the read.
        int reader = -1;
        int heldWriter = -1;
        QByteArray got;
        std::thread reading;
        if (c.reader) {
            reader = ::open(QFile::encodeName(node).constData(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
            heldWriter = ::open(QFile::encodeName(node).constData(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(heldWriter, 0);
            ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);
            reading = std::thread([reader, &got, size = body.size()] {
                char buffer[1 << 16];
                while (got.size() < size) {
                    const ssize_t n = ::read(reader, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    got.append(buffer, int(n));
                }
            });
        }

        const FetchRun run = RunProgram({"--json", "--no-cache", "-O", node, server.Url("/data.bin")});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Describe();
        struct stat after {};
        // No ASSERT from here on while the reader runs.
        EXPECT_EQ(::lstat(QFile::encodeName(node).constData(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, c.type) << "the node was replaced";
        EXPECT_EQ(after.st_rdev, c.device);
        if (c.exitCode == 0) {
            EXPECT_EQ(run.json.size(), 1u) << run.Describe();
            EXPECT_EQ(run.json.empty() ? QString() : run.json[0]["file"].toString(), node);
        }
        if (c.exitCode == 2) {
            EXPECT_TRUE(run.err.contains("block device")) << run.Describe();
        }
        if (reader >= 0) {
            ::close(heldWriter);
            reading.join();
            ::close(reader);
            EXPECT_TRUE(got == body) << "the FIFO's reader gets the body, " << got.size() << " bytes";
        }
        EXPECT_EQ(QDir(Path("staging")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList({"node"}))
            << "nothing made beside it";
    }
}

// An output directory on a full file system: the reason names the system's own words, whether the
// bytes come from the cache or from a fresh download moved across file systems, and nothing of the
// copy is left there.
TEST_F(FetchGuaranteeTest, FullOutputFileSystemSaysNoSpaceLeft)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    const QByteArray body = Version(3);
    TestHttpServer server;
    HttpResponse answer = HttpResponse::Ok(body.toStdString(), {{"Last-Modified", kLastModified}});
    answer.notModifiedOnAnyIfModifiedSince = true;
    server.On("/data.bin", answer);

    const QString full = Path("staging/full");
    ASSERT_TRUE(QDir().mkpath(full));
    const QByteArray mountPoint = QFile::encodeName(full);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + mountPoint + "' 2>/dev/null").constData()) != 0)
        GTEST_SKIP() << "this machine refuses a tmpfs mount";
    struct Unmount {
        QByteArray at;
        ~Unmount() { (void)std::system(("umount '" + at + "'").constData()); }
    } unmount{mountPoint};

    // The first run keeps the file in the cache, outside the small file system.
    const QStringList cache = {"--cache-dir", Path("cache")};
    const FetchRun first = FetchJson(cache + QStringList({server.Url("/data.bin")}));
    ASSERT_EQ(first.exitCode, 0) << first.Describe();

    struct Case {
        const char* what;
        QStringList options;
    };
    const Case cases[] = {
        {"a copy out of the cache after a 304", cache},
        {"a fresh download moved across file systems", {"--no-cache"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FetchRun run =
            RunProgram(QStringList({"--json"}) + c.options + QStringList({"-P", full, server.Url("/data.bin")}));
        EXPECT_EQ(run.exitCode, 3) << run.Describe();
        ASSERT_EQ(run.json.size(), 1u) << run.Describe();
        const QString message = run.json[0]["error"].toObject()["message"].toString();
        EXPECT_TRUE(message.contains("No space left on device")) << message.toStdString();
        EXPECT_FALSE(message.contains("Unknown error")) << message.toStdString();
        EXPECT_EQ(QDir(full).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                  QStringList())
            << "nothing of the copy stays";
    }
}

// -N keeps one file: the server is asked about the file already there, by that file's own time; a
// 304 keeps it untouched, anything else replaces it in place. Never a numbered copy.
TEST_F(FetchGuaranteeTest, TimestampingKeepsOneFileAskedAboutByItsOwnTime)
{
    const char* const newer = "Thu, 22 Oct 2015 07:28:00 GMT";
    const qint64 kLastModifiedSeconds = 1445412480;
    struct Served {
        std::mutex mutex;
        QByteArray body;
        std::string lastModified; // empty: none sent
    } served;
    TestHttpServer server;
    server.On("/f.txt", [&served](const HttpRequest& request) {
        const std::lock_guard<std::mutex> guard(served.mutex);
        std::vector<std::pair<std::string, std::string>> headers;
        if (!served.lastModified.empty())
            headers.emplace_back("Last-Modified", served.lastModified);
        if (!served.lastModified.empty() && request.Header("If-Modified-Since") == served.lastModified) {
            HttpResponse response = HttpResponse::Status(304);
            response.headers = headers;
            return response;
        }
        return HttpResponse::Ok(served.body.toStdString(), headers);
    });
    const auto serve = [&served](const QByteArray& body, const std::string& lastModified) {
        const std::lock_guard<std::mutex> guard(served.mutex);
        served.body = body;
        served.lastModified = lastModified;
    };
    const QString local = Path("out/f.txt");
    const auto writeLocal = [&](const QByteArray& content, qint64 mtime) {
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush());
        ASSERT_TRUE(file.setFileTime(QDateTime::fromSecsSinceEpoch(mtime, Qt::UTC), QFileDevice::FileModificationTime));
    };
    const QStringList command = {"-N", "--cache-dir", Path("cache"), server.Url("/f.txt")};
    const auto visible = [&] {
        return QDir(Path("out")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    const auto reset = [&] {
        QDir(Path("out")).removeRecursively();
        QDir(Path("cache")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Path("out")));
    };

    {
        SCOPED_TRACE("the file there at the server's time, an empty cache");
        reset();
        serve("same bytes", kLastModified);
        writeLocal("same bytes", kLastModifiedSeconds);
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(local).constData(), &before), 0);
        const std::size_t asked = server.RequestCount();
        const FetchRun run = FetchJson(command);
        EXPECT_EQ(run.exitCode, 0) << run.Describe();
        ASSERT_EQ(server.RequestCount(), asked + 1);
        EXPECT_EQ(server.Requests().back().Header("If-Modified-Since"), kLastModified) << "the local file's time";
        ASSERT_EQ(run.json.size(), 1u) << run.Describe();
        EXPECT_EQ(run.json[0]["file"].toString(), local);
        EXPECT_TRUE(run.err.contains("not modified, kept")) << run.Describe();
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(local).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "untouched";
        EXPECT_EQ(visible(), QStringList({"f.txt"}));
    }
    {
        SCOPED_TRACE("the server's copy is newer");
        reset();
        serve("new version", newer);
        writeLocal("old", kLastModifiedSeconds);
        const FetchRun run = FetchJson(command);
        EXPECT_EQ(run.exitCode, 0) << run.Describe();
        EXPECT_EQ(server.Requests().back().Header("If-Modified-Since"), kLastModified);
        EXPECT_EQ(ReadAll(local), "new version");
        EXPECT_EQ(QFileInfo(local).lastModified().toSecsSinceEpoch(), kLastModifiedSeconds + 86400);
        EXPECT_EQ(visible(), QStringList({"f.txt"}));
    }
    {
        SCOPED_TRACE("a server without Last-Modified, three runs");
        reset();
        for (int i = 1; i <= 3; ++i) {
            serve("run " + QByteArray::number(i), {});
            const FetchRun run = FetchJson(command);
            EXPECT_EQ(run.exitCode, 0) << run.Describe();
        }
        EXPECT_EQ(ReadAll(local), "run 3");
        EXPECT_EQ(visible(), QStringList({"f.txt"}));
    }
    {
        SCOPED_TRACE("changed here to another size, at the cached copy's time");
        reset();
        serve("server bytes", kLastModified);
        ASSERT_EQ(FetchJson(command).exitCode, 0);
        writeLocal("changed here, and longer", kLastModifiedSeconds);
        const FetchRun run = FetchJson(command);
        EXPECT_EQ(run.exitCode, 0) << run.Describe();
        EXPECT_FALSE(server.Requests().back().HasHeader("If-Modified-Since")) << "a file of another size is not current";
        EXPECT_EQ(ReadAll(local), "server bytes");
        EXPECT_EQ(visible(), QStringList({"f.txt"}));
    }
}

TEST(FileCacheHandOver, GetAfterItsOwnPutFindsThatFileWhateverAnotherProcessTries)
{
    // The download manager stores a file and then asks for its path in the cache; another process
    // replacing the entry in between would leave it with a path that is not its file, or none.
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    auto arrive = [&](const char* name, const QByteArray& content) {
        QDir().mkpath(work.path() + "/" + name);
        QFile file(work.path() + "/" + name + "/file.bin");
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        return ioPath(file.fileName().toStdString());
    };
    const std::string key = AbstractFileCache::MakeCacheKey("http://127.0.0.1/handed/file.bin");
    // Separate objects hold separate descriptors, so their locks meet as two processes' would.
    OnDiskFileCache mine(work.path() + "/cache");
    OnDiskFileCache other(work.path() + "/cache");
    QString error;
    ASSERT_TRUE(mine.Open(&error));

    ASSERT_TRUE(mine.Put(key, arrive("a", "mine"), 1000));
    EXPECT_FALSE(other.Put(key, arrive("b", "other"), 2000)) << "slipped in between Put and Get";
    {
        const AbstractFileCache::Entry entry = mine.Get(key);
        EXPECT_TRUE(entry.lock);
        EXPECT_EQ(FetchSandbox::ReadAll(QString::fromStdString(entry.path.utf8string())), "mine");
        EXPECT_EQ(entry.mtime, 1000);
        EXPECT_FALSE(other.Put(key, ioPath((work.path() + "/b/file.bin").toStdString()), 2000));
    }
    EXPECT_TRUE(other.Put(key, ioPath((work.path() + "/b/file.bin").toStdString()), 2000))
        << "once the entry is let go, it can be replaced";
}

} // namespace
