// What a person running brenvik-fetch sees when a server answers oddly: the exit status, the
// status line and what the cache keeps for the next run.
#include "host/AbstractFileCache.h"
#include "tests/support/FetchSandbox.h"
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
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using Brenvik::Test::FetchRun;
using Brenvik::Test::FetchSandbox;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::TestHttpServer;

// Runs the real program in a sandbox created anew for each test. Two runs within one test share
// its directories, which lets a second run meet what the first left in the cache and in the output
// directory.
class HostileFetchTest : public testing::Test, protected FetchSandbox {
protected:
    HostileFetchTest() : FetchSandbox(BRENVIK_FETCH_PATH, CacheBelowHome()) {}

    // A fatal failure here makes GoogleTest skip the test body, so no run starts in a half-made
    // sandbox.
    void SetUp() override { ASSERT_TRUE(Create()); }

    FetchRun Fetch(const QStringList& arguments) const
    {
        return RunProgram(QStringList({"--json", "-o", Path("out")}) + arguments);
    }
};

// Byte i depends on i alone, so equal sizes give equal text. The step of 7 visits all 26 letters
// before repeating, and i / 251 shifts the sequence by one letter every 251 bytes: i = 1 gives
// 'h', and i = 251 gives 'q' where the plain step would give 'p'.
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
    // Copied from the whole answer, so body and headers agree and the two differ just in how the
    // transfer ends.
    HttpResponse cut = whole;
    cut.end = HttpResponse::End::Close;
    cut.endAfterBytes = whole.body.size() / 3;
    server.On("/data.tar.gz", cut);
    const QStringList arguments({"--cache-dir", Path("cache"), server.Url("/data.tar.gz")});

    const FetchRun first = Fetch(arguments);
    EXPECT_EQ(first.exitCode, 4) << "a network failure\n" << first.err.toStdString();
    ASSERT_EQ(first.json.size(), 1u) << first.err.toStdString();
    EXPECT_EQ(first.json[0]["status"].toString(), "network-error");
    // The cut bytes wait, hidden, to be continued; nothing is under a final name.
    EXPECT_EQ(Files(Path("out")).filter(QRegularExpression("^(?!\\.brenvik-fetch-partial/)")), QStringList());

    // The same path now answers in full, and the second run uses the same cache and output
    // directories as the first.
    server.On("/data.tar.gz", whole);
    const FetchRun second = Fetch(arguments);
    EXPECT_EQ(second.exitCode, 0) << second.err.toStdString();
    ASSERT_EQ(second.json.size(), 1u) << second.err.toStdString();
    EXPECT_EQ(second.json[0]["status"].toString(), "ok");
    // The default of true makes a missing field fail the check as well.
    EXPECT_FALSE(second.json[0]["fromCache"].toBool(true)) << "the cut copy was kept";
    // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary bodies.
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
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Without this, the file from the first attempt could satisfy the read below even if
            // the second attempt wrote nothing.
            QDir(Path("out")).removeRecursively();
            const FetchRun run = Fetch(options + QStringList({server.Url("/repro.bin")}));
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
    server.On("/disk.iso", HttpResponse::Partial(Pattern(4000), 0, 1 << 20));
    const FetchRun run = Fetch({"--no-cache", server.Url("/disk.iso")});
    EXPECT_NE(run.exitCode, 0) << run.err.toStdString();
    ASSERT_EQ(run.json.size(), 1u) << run.err.toStdString();
    EXPECT_NE(run.json[0]["status"].toString(), "ok");
    // Stricter than after a cut transfer, where a hidden partial file may stay: here the output
    // directory must hold no file at all.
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
    // The planted entry is consistent in itself: the version names the directory, size 5 is the
    // length of "owned", and 1445412480 is the Last-Modified time the server sends. Code that
    // followed the link would thus find a believable copy.
    const std::vector<std::pair<QString, QByteArray>> canaries = {
        {"entry.json", R"({"version":"v-aaaaaa","name":"tool.tar.gz","mtime":1445412480,"size":5})"},
        {"v-aaaaaa/tool.tar.gz", "owned"},
        {"thesis.tex", "years of work"},
    };
    for (const auto& [name, content] : canaries) {
        QFile file(victim + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    // The key must come from the very text passed to the program, port included, or the link would
    // sit beside the entry instead of in its place.
    const std::string key = Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toStdString());
    ASSERT_TRUE(QFile::link(victim, Path("cache/") + QString::fromStdString(key)));

    const FetchRun run = Fetch({"--cache-dir", Path("cache"), url});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_EQ(run.json.size(), 1u) << run.err.toStdString();
    EXPECT_FALSE(run.json[0]["fromCache"].toBool(true));
    EXPECT_EQ(ReadAll(Path("out/tool.tar.gz")), "the real file");
    // The thesis is not named by the entry, so it shows whether clearing the entry would reach
    // through the link and delete the directory's other contents.
    for (const auto& [name, content] : canaries)
        EXPECT_EQ(ReadAll(victim + "/" + name), content) << name.toStdString();
}

} // namespace
