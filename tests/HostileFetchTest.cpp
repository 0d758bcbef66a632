// What a person running brenvik-fetch sees when a server answers oddly: the exit status, the
// status line and what the cache keeps for the next run.
#include "host/AbstractFileCache.h"
#include "tests/support/FetchProgramTest.h"
#include "tests/support/PrintQString.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <ostream>
#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using Brenvik::Test::FetchRun;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::TestHttpServer;

// Fixes the cache setting that the base fixture is built with. The tests below still name a cache
// directory, or none, on the command line where it matters to them.
class HostileFetchTest : public Brenvik::Test::FetchProgramTest {
protected:
    HostileFetchTest() : FetchProgramTest(CacheBelowHome()) {}
};

// Repeatable text whose letters depend on their position: each step adds 7 modulo 26, and every
// 251 bytes the sequence shifts by one more. Index 0 gives 'a', index 1 'h', and index 251 gives
// (1757 + 1) % 26 = 16, 'q'. Bytes lost or joined at the wrong offset therefore tend to show in a
// comparison.
std::string Pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST_F(HostileFetchTest, CutGzipBodyFailsAndIsNotCachedForTheNextRun)
{
    TestHttpServer server;
    // Dated, so that a copy kept by mistake would be used on the next run.
    HttpResponse whole = HttpResponse::Gzipped(Pattern(500000));
    whole.headers.emplace_back("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
    // The cut answer keeps the headers and body of the whole one; it differs in that the server
    // hangs up after a third of the bytes.
    HttpResponse cut = whole;
    cut.end = HttpResponse::End::Close;
    cut.endAfterBytes = whole.body.size() / 3;
    server.On("/data.tar.gz", cut);
    const QStringList arguments({"--cache-dir", Path("cache"), server.Url("/data.tar.gz")});

    const FetchRun first = FetchJson(arguments);
    EXPECT_EQ(first.exitCode, 4) << "a network failure\n" << first.err.toStdString();
    ASSERT_EQ(first.json.size(), 1u) << first.err.toStdString();
    // The lookahead drops names below the hidden partial directory, so whatever remains in the
    // list was published under a real name.
    EXPECT_EQ(first.json[0]["status"].toString(), "network-error");
    // The cut bytes wait, hidden, to be continued; nothing is under a final name.
    EXPECT_EQ(Files(Path("out")).filter(QRegularExpression("^(?!\\.brenvik-fetch-partial/)")), QStringList());

    // The same URL and arguments now meet the whole answer, so the second run would expose
    // anything the first one stored as complete.
    server.On("/data.tar.gz", whole);
    const FetchRun second = FetchJson(arguments);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    ASSERT_EQ(second.json.size(), 1u) << second.err.toStdString();
    EXPECT_EQ(second.json[0]["status"].toString(), "ok");
    // The default of true makes a missing "fromCache" field fail the check instead of passing as
    // false.
    EXPECT_FALSE(second.json[0]["fromCache"].toBool(true)) << "the cut copy was kept";
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole archives.
    EXPECT_TRUE(ReadAll(Path("out/data.tar.gz")) == QByteArray::fromStdString(whole.body))
        << "the archive as the server holds it";
}

TEST_F(HostileFetchTest, FileDated1970IsDownloadedWithAndWithoutTheCache)
{
    TestHttpServer server;
    server.On("/repro.bin", HttpResponse::DatedEpoch("reproducible"));
    const QStringList cacheOptions[] = {{"--no-cache"}, {"--cache-dir", Path("cache")}};
    for (const QStringList& options : cacheOptions) {
        SCOPED_TRACE(options.join(' ').toStdString());
        // The second attempt meets whatever the first left in the cache. The output directory is
        // deleted before both, so the file read below was written by this very run.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QDir(Path("out")).removeRecursively();
            const FetchRun run = FetchJson(options + QStringList({server.Url("/repro.bin")}));
            EXPECT_EQ(run.exitCode, 0) << "run " << attempt << ": " << run.err.toStdString();
            ASSERT_EQ(run.json.size(), 1u) << run.err.toStdString();
            EXPECT_EQ(run.json[0]["status"].toString(), "ok");
            EXPECT_EQ(ReadAll(Path("out/repro.bin")), "reproducible");
        }
    }
}

TEST_F(HostileFetchTest, PartNobodyAskedForFailsAndLeavesNoFile)
{
    TestHttpServer server;
    // 4000 bytes presented as a part of a 1 MiB file, although the program has nothing to continue
    // and wants the whole.
    server.On("/disk.iso", HttpResponse::Partial(Pattern(4000), 0, 1 << 20));
    const FetchRun run = FetchJson({"--no-cache", server.Url("/disk.iso")});
    EXPECT_NE(run.exitCode, 0) << run.err.toStdString();
    ASSERT_EQ(run.json.size(), 1u) << run.err.toStdString();
    EXPECT_NE(run.json[0]["status"].toString(), "ok");
    // No filter here, unlike in the cut-body test: not even a hidden partial file may stay behind.
    EXPECT_EQ(Files(Path("out")), QStringList()) << "a part is not the file";
}

TEST_F(HostileFetchTest, LinkPlantedAsTheCacheEntryLeavesItsTargetAlone)
{
    TestHttpServer server;
    server.On("/tool.tar.gz", HttpResponse::Ok("the real file", {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));
    const QString url = server.Url("/tool.tar.gz");
    // The entry's directory points at someone's files, one of them dressed up as a cached copy.
    const QString victim = Path("victim");
    ASSERT_TRUE(QDir().mkpath(victim + "/v-aaaaaa"));
    // The planted entry is consistent in itself: entry.json names version v-aaaaaa and size 5, the
    // length of "owned", and its mtime equals the server's Last-Modified. A program that followed
    // the link could take it for a current copy. The third file belongs to no entry and shows
    // whether the directory was emptied.
    const std::vector<std::pair<QString, QByteArray>> canaries = {
        {"entry.json", R"({"version":"v-aaaaaa","name":"tool.tar.gz","mtime":1445412480,"size":5})"},
        {"v-aaaaaa/tool.tar.gz", "owned"},
        {"thesis.tex", "years of work"},
    };
    for (const auto& [name, content] : canaries) {
        QFile file(victim + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    // The key function of the cache itself names the link, so that it sits exactly where the entry
    // for this URL belongs.
    const std::string key = Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toStdString());
    ASSERT_TRUE(QFile::link(victim, Path("cache/") + QString::fromStdString(key)));

    const FetchRun run = FetchJson({"--cache-dir", Path("cache"), url});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_EQ(run.json.size(), 1u) << run.err.toStdString();
    EXPECT_FALSE(run.json[0]["fromCache"].toBool(true));
    EXPECT_EQ(ReadAll(Path("out/tool.tar.gz")), "the real file");
    // The link must be neither served from, as checked above, nor written or cleaned through, as
    // checked here.
    for (const auto& [name, content] : canaries)
        EXPECT_EQ(ReadAll(victim + "/" + name), content) << name.toStdString();
}

// Files named on the command line that are not regular files: refused at once with one line, never
// waited on or read without end.
TEST_F(HostileFetchTest, SpecialFileAsCaCertificateIsRefusedAtOnce)
{
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, which nobody
    // does here.
    const QString fifo = Path("tmp/ca.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A node of its own for the endless device; making one needs root.
    const QString zero = Path("tmp/zero");
    // A failure is expected for ordinary users and just leaves out that one row below.
    const bool haveZero = ::mknod(QFile::encodeName(zero).constData(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    struct Case {
        const char* what;
        QString path;
        const char* says;
    };
    const Case cases[] = {
        {"a FIFO nobody writes to", fifo, "FIFO"},
        {"an endless character device", zero, "character device"},
        {"a directory", Path("tmp"), "directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.path == zero && !haveZero) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        // Nothing has to listen at this address: exit status 2, rather than the 4 of a network
        // failure, shows that the run ended at the certificate file.
        const FetchRun run = FetchJson({"--no-cache", "--ca-certificate", c.path, "https://127.0.0.1:9/x"});
        EXPECT_TRUE(run.finished) << "still waiting on the file";
        EXPECT_EQ(run.exitCode, 2) << run.Describe();
        EXPECT_TRUE(run.err.contains(c.says)) << run.Describe();
        EXPECT_TRUE(run.err.startsWith("brenvik-fetch: cannot read the CA certificate file")) << run.Describe();
    }
}

// Another local user shares the output directory (a sticky world-writable one, as the system's
// temporary directory is) and plants a partial directory of their own before the victim's run.
class SharedDirectoryTest : public HostileFetchTest {
protected:
    // Used as both the user and the group id of the second user.
    static constexpr int kOtherUid = 65534;

    void SetUp() override
    {
        // The base comes first, since the steps below work inside the directory tree it provides.
        // A skip in SetUp also keeps the test body from running.
        HostileFetchTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "acting as a second local user needs root (setpriv); skipped";
        // The other user must be able to pass through the root directory, but not write there.
        ASSERT_EQ(::chmod(QFile::encodeName(Root()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkdir(Shared()));
        // With the sticky bit anyone may create entries, yet an ordinary user cannot delete or
        // rename those of somebody else.
        ASSERT_EQ(::chmod(QFile::encodeName(Shared()).constData(), 01777), 0);
        // Asks as the other user, because a closed directory further up, or a system without
        // setpriv, would make the planting impossible.
        if (std::system(Command("test -w " + Shared()).constData()) != 0)
            GTEST_SKIP() << "uid " << kOtherUid << " cannot reach " << Shared().toStdString() << "; skipped";
        QFile canary(Canary());
        // `sizeof` counts the terminating NUL, which is not written.
        ASSERT_TRUE(canary.open(QIODevice::WriteOnly) && canary.write(kCanary) == qint64(sizeof kCanary - 1));
    }

    QString Shared() const { return Path("shared"); }
    // The victim's own file that a planted link points at.
    QString Canary() const { return Path("home/.bashrc"); }
    // Rebuilds the program's name for the partial directory of a URL: the SHA-1 of the fully
    // encoded URL, in hex. It must agree with the program's naming, otherwise the planted files
    // lie where nobody looks and the test passes without testing anything.
    static QString SlotOf(const QString& url)
    {
        return ".brenvik-fetch-partial/" +
               QCryptographicHash::hash(QUrl(url).toString(QUrl::FullyEncoded).toUtf8(), QCryptographicHash::Sha1)
                   .toHex();
    }
    // `script` for sh, run in the shared directory as the other user.
    QByteArray Command(const QString& script) const
    {
        // The script ends up between single quotes, so neither it nor the shared path may contain
        // one; double quotes reach the inner shell intact. --clear-groups drops root's
        // supplementary groups, which would otherwise still grant access.
        return ("cd '" + Shared() + "' && setpriv --reuid=" + QString::number(kOtherUid) +
                " --regid=" + QString::number(kOtherUid) + " --clear-groups sh -c '" + script + "'")
            .toLocal8Bit();
    }
    // True when the script ran and ended with status 0. In a chain joined by && one failing step
    // is enough to give false.
    bool AsOtherUser(const QString& script) const { return std::system(Command(script).constData()) == 0; }

    static constexpr char kCanary[] = "the victim's settings\n";
};

TEST_F(SharedDirectoryTest, PlantedPartialDirectoryIsNeitherContinuedNorWrittenThrough)
{
    const std::string body = Pattern(100000);
    TestHttpServer server;
    const QString url = server.Url("/report.pdf");
    const QString slot = SlotOf(url);
    struct Case {
        const char* what;
        QString plant;             // run as the other user before the victim's run
        QString plantOnRequest;    // and once the victim's request has arrived, before the answer
    };
    const Case cases[] = {
        {"the attacker's bytes with the server's ETag",
         "mkdir -m 0777 .brenvik-fetch-partial " + slot + " && printf EVIL > " + slot +
             "/report.pdf && printf \"\\\"v1\\\"\\n\" > " + slot + "/validator && chmod 0666 " + slot + "/*",
         {}},
        {"a link to the victim's file under the slot's file name",
         "mkdir -m 0777 .brenvik-fetch-partial " + slot, "ln -sf " + Canary() + " " + slot + "/report.pdf"},
        {"a header smuggled in the validator file",
         "mkdir -m 0777 .brenvik-fetch-partial " + slot + " && printf EVIL > " + slot +
             "/report.pdf && printf \"\\\"v1\\\"\\r\\nX-Evil: 1\\n\" > " + slot + "/validator",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(AsOtherUser("rm -rf .brenvik-fetch-partial"));
        // The output of the previous row belongs to root, and the sticky bit keeps the other user
        // from deleting it, so the test does so itself.
        QFile::remove(Shared() + "/report.pdf");
        ASSERT_TRUE(AsOtherUser(c.plant));
        // Registered anew for each row, because the handler refers to that row's `c`. A plant made
        // here appears after the program has started and sent its request, but before it gets any
        // of the body.
        server.On("/report.pdf", [&](const HttpRequest& request) {
            if (!c.plantOnRequest.isEmpty())
                AsOtherUser(c.plantOnRequest);
            return RangeResponse(request, body, {{"ETag", "\"v1\""}});
        });
        // Marks where this row's requests begin, since the server keeps those of earlier rows.
        const std::size_t before = server.RequestCount();

        const FetchRun run = RunProgram({"--json", "--no-cache", "-P", Shared(), url});
        EXPECT_EQ(run.exitCode, 0) << run.Describe();
        ASSERT_EQ(run.json.size(), 1u) << run.Describe();
        // A missing field reads as -1 and fails, so the program has to report 0 explicitly.
        EXPECT_EQ(run.json[0]["resumedFrom"].toInt(-1), 0) << "planted bytes were continued";
        EXPECT_TRUE(ReadAll(Shared() + "/report.pdf") == QByteArray::fromStdString(body)) << "the server's file";
        // The test runs as root here, so a file owned by uid 0 was made by the program and not
        // taken over from the other user.
        EXPECT_EQ(QFileInfo(Shared() + "/report.pdf").ownerId(), 0u) << "a file the victim owns";
        EXPECT_EQ(ReadAll(Canary()), kCanary) << "written through the planted link";
        const std::vector<HttpRequest> requests = server.Requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            // The third row's validator contains a line break; copied unchecked into a request
            // header, the rest would become a header of its own.
            EXPECT_FALSE(requests[i].HasHeader("X-Evil")) << "a header from the planted validator";
            // Continuing the 4 planted bytes of "EVIL" would have meant asking for a range from
            // byte 4.
            EXPECT_FALSE(requests[i].HasHeader("Range")) << requests[i].Header("Range");
        }
        EXPECT_TRUE(run.err.contains(".brenvik-fetch-partial")) << "says why it is not used\n" << run.Describe();
    }
}

// Under a per-user process limit a thread Qt cannot start leaves its download silent: the program
// runs fewer at once instead. The limit does not bind root, so the run is another user's.
TEST_F(HostileFetchTest, ProcessLimitRunsFewerDownloadsAtOnceInsteadOfStalling)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running under another user's process limit needs root (setpriv); skipped";
    // The program will run under uid 65534, which has to pass through the root directory and write
    // in the other three.
    for (const QString& dir : {Root(), Path("home"), Path("out"), Path("tmp")})
        ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), dir == Root() ? 0755 : 01777), 0);
    TestHttpServer server;
    QStringList urls;
    for (int i = 0; i < 60; ++i) {
        const std::string path = "/f" + std::to_string(i) + ".bin";
        // Sizes run from 4096 to 4155 bytes, different for each file.
        server.On(path, HttpResponse::Ok(Pattern(4096 + std::size_t(i))));
        urls << server.Url(path);
    }
    QProcess process;
    // prlimit sets the limit first, and it survives the change of user and the start of the
    // program. 16 processes or threads cannot carry the 50 parallel downloads asked for. With no
    // retries, a download that never gets its thread would end as a failure after the stall limit
    // instead of being hidden by a second attempt.
    ASSERT_TRUE(StartProgram(process, "prlimit",
                             QStringList({"--nproc=16", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          Program(), "--json", "--no-cache", "--retry", "0", "--stall-timeout", "5",
                                          "--parallel", "50", "-P", Path("out")}) +
                                 urls))
        << process.errorString().toStdString();
    const FetchRun run = Collect(process, 3 * kWaitMs);
    ASSERT_TRUE(run.finished) << run.Describe(3000);
    EXPECT_EQ(run.exitCode, 0) << run.Describe(3000);
    ASSERT_EQ(run.json.size(), std::size_t(urls.size())) << run.Describe(3000);
    int ok = 0;
    // Adds 1 for a line that says "ok" and 0 for another.
    for (const QJsonObject& line : run.json)
        ok += line["status"].toString() == "ok";
    EXPECT_EQ(ok, urls.size()) << run.Describe(3000);
    EXPECT_TRUE(run.err.contains("lowered to")) << "says why fewer run\n" << run.Describe(3000);
}

} // namespace
