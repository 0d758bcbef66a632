// Runs the built brenvik-fetch against a loopback server that serves byte ranges, and checks that
// what is on disk is continued instead of fetched again, and never spliced or placed half-done.
#include "support/TestHttpServer.h"
#include "support/Wait.h"
#include "tests/support/FetchProgramTest.h"
#include "tests/support/FetchSandbox.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace {

using Brenvik::Test::FetchSandbox;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::RangeResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using RunResult = Brenvik::Test::FetchRun;

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kValidators = {{"ETag", "\"v1\""}, {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};

// Bytes whose every offset differs from its neighbours', so that a splice or a shift shows.
std::string Body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + i / 997) % 251);
    return body;
}

std::string Describe(const RunResult& run)
{
    std::string text = "exit " + std::to_string(run.exitCode) + "\n";
    for (const QJsonObject& line : run.json)
        text += QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString() + "\n";
    return text + run.err.toStdString();
}

// The Range headers the server received for `path`, in order; "" for a request without one.
std::vector<std::string> Ranges(const TestHttpServer& server, const std::string& path)
{
    std::vector<std::string> ranges;
    for (const HttpRequest& request : server.Requests(path))
        ranges.push_back(request.Header("Range"));
    return ranges;
}

// The same, with a request repeated at once counted once: Qt may send a request again by itself
// after the connection closed early, which is not an attempt of the program's.
std::vector<std::string> AttemptRanges(const TestHttpServer& server, const std::string& path)
{
    std::vector<std::string> ranges = Ranges(server, path);
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    return ranges;
}

class FetchResumeTest : public Brenvik::Test::FetchProgramTest {
protected:
    static RunResult Collect(QProcess& process)
    {
        // Retries wait between attempts: allow for a few of them beyond the usual bound.
        return FetchSandbox::Collect(process, 3 * kWaitMs);
    }

    RunResult Fetch(const QStringList& arguments) const
    {
        QProcess process;
        Start(process, arguments);
        return Collect(process);
    }

    // The files of the output directory that are not waiting, hidden, to be continued.
    QStringList Placed() const
    {
        QStringList placed;
        QDirIterator it(Out(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString relative = QDir(Out()).relativeFilePath(it.next());
            if (!relative.startsWith(".brenvik-fetch-partial/"))
                placed << relative;
        }
        placed.sort();
        return placed;
    }

    // The bytes kept for a later run, or empty when there are none.
    QByteArray Waiting(const QString& name) const
    {
        QDirIterator it(Out() + "/.brenvik-fetch-partial", {name}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? ReadAll(it.next()) : QByteArray();
    }

    static void Write(const QString& path, const std::string& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes.data(), qint64(bytes.size())), qint64(bytes.size()));
    }
};

TEST_F(FetchResumeTest, ContinueAsksOnlyForTheRestOfTheOutputFile)
{
    const std::string body = Body(300000);
    const std::size_t part = 120000;
    struct Case {
        const char* what;
        std::size_t onDisk;
        bool honourRanges;
        const char* range; // what the only request must ask for
        qint64 resumedFrom;
        bool restartNote;
    };
    const Case cases[] = {
        {"a partial file", part, true, "bytes=120000-", qint64(part), false},
        // The server's 416 says the file is whole; it is placed as it was.
        {"a complete file", body.size(), true, "bytes=300000-", qint64(body.size()), false},
        {"a server without ranges", part, false, "bytes=120000-", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(Out()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Out()));
        Write(Out() + "/data.bin", body.substr(0, c.onDisk));
        TestHttpServer server;
        const bool honour = c.honourRanges;
        server.On("/data.bin", [&body, honour](const HttpRequest& request) {
            return RangeResponse(request, body, kValidators, honour);
        });

        const RunResult run = Fetch({"-c", "--json", "--no-cache", "-P", Out(), server.Url("/data.bin")});
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(run.exitCode, 0) << Describe(run);
        EXPECT_TRUE(ReadAll(Out() + "/data.bin") == QByteArray::fromStdString(body)) << "the file as the server has it";
        EXPECT_EQ(Placed(), QStringList({"data.bin"})) << "replaced, not beside the original";
        EXPECT_EQ(Ranges(server, "/data.bin"), std::vector<std::string>({c.range}));
        ASSERT_EQ(run.json.size(), 1u) << Describe(run);
        EXPECT_EQ(run.json[0]["resumedFrom"].toDouble(-1), double(c.resumedFrom)) << Describe(run);
        EXPECT_EQ(run.json[0]["attempts"].toInt(), 1) << Describe(run);
        EXPECT_EQ(run.err.contains("downloaded again from byte 0"), c.restartNote) << Describe(run);
        const QString resumed = QString(" (resumed at %1)").arg(c.resumedFrom == 120000 ? "117.2 KiB" : "293.0 KiB");
        EXPECT_EQ(run.err.contains(resumed.toUtf8()), c.resumedFrom > 0) << Describe(run);
        EXPECT_FALSE(QDir(Out() + "/.brenvik-fetch-partial").exists()) << "nothing waits once the file is whole";
    }
}

TEST_F(FetchResumeTest, ContinueLeavesTheOriginalAsItWasWhenTheRestDoesNotArrive)
{
    const std::string body = Body(300000);
    const std::string original = body.substr(0, 100000);
    Write(Out() + "/data.bin", original);
    TestHttpServer server;
    server.On("/data.bin", [&body](const HttpRequest& request) {
        HttpResponse response = RangeResponse(request, body, kValidators);
        response.end = HttpResponse::End::Reset;
        response.endAfterBytes = 50000;
        return response;
    });

    const RunResult run = Fetch({"-c", "--retry", "0", "--json", "--no-cache", "-P", Out(), server.Url("/data.bin")});
    ASSERT_TRUE(run.finished) << Describe(run);
    EXPECT_EQ(run.exitCode, 4) << Describe(run);
    EXPECT_TRUE(ReadAll(Out() + "/data.bin") == QByteArray::fromStdString(original)) << "the original is untouched";
    EXPECT_EQ(Placed(), QStringList({"data.bin"}));
    EXPECT_EQ(AttemptRanges(server, "/data.bin"), std::vector<std::string>({"bytes=100000-"}));
    // The copy grew by what arrived, and waits for the next -c.
    const QByteArray waiting = Waiting("data.bin");
    EXPECT_GT(waiting.size(), int(original.size()));
    EXPECT_TRUE(waiting == QByteArray::fromStdString(body.substr(0, std::size_t(waiting.size()))));
}

TEST_F(FetchResumeTest, InterruptedDownloadIsContinuedByTheSameCommand)
{
    const std::string body = Body(2 * 1024 * 1024);
    TestHttpServer server;
    HttpResponse first = HttpResponse::Ok(body, kValidators);
    first.end = HttpResponse::End::Stall;
    first.endAfterBytes = 256 * 1024;
    server.On("/big.bin", first);
    const QStringList command = {"--json", "--cache-dir", Path("cache"), "-P", Out(), server.Url("/big.bin")};

    QProcess process;
    Start(process, command);
    ASSERT_TRUE(server.WaitForHeld(1)) << "the server sent the first part and holds the connection";
    ASSERT_TRUE(WaitFor([&] { return Waiting("big.bin").size() == int(first.endAfterBytes); }))
        << "the first part reached the disk";
    ASSERT_EQ(::kill(pid_t(process.processId()), SIGINT), 0);
    const RunResult interrupted = Collect(process);
    server.ReleaseStalls();
    ASSERT_TRUE(interrupted.finished) << Describe(interrupted);
    EXPECT_EQ(interrupted.exitCode, 130) << Describe(interrupted);
    EXPECT_EQ(Placed(), QStringList()) << "nothing half-done under a final name";
    const QByteArray kept = Waiting("big.bin");
    ASSERT_EQ(kept.size(), int(first.endAfterBytes));

    server.On("/big.bin", [&body](const HttpRequest& request) { return RangeResponse(request, body, kValidators); });
    const RunResult again = Fetch(command);
    ASSERT_TRUE(again.finished) << Describe(again);
    EXPECT_EQ(again.exitCode, 0) << Describe(again);
    EXPECT_TRUE(ReadAll(Out() + "/big.bin") == QByteArray::fromStdString(body)) << "bytes identical to the server's";
    EXPECT_EQ(Placed(), QStringList({"big.bin"}));
    const std::vector<HttpRequest> requests = server.Requests("/big.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(kept.size()) + "-");
    EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"") << "the range is tied to the bytes' version";
    ASSERT_EQ(again.json.size(), 1u);
    EXPECT_EQ(again.json[0]["resumedFrom"].toDouble(), double(kept.size()));
}

// SIGKILL leaves no chance to write anything at the end: what the bytes belong to must be on disk
// before the first of them, so that a changed file is fetched whole instead of spliced.
TEST_F(FetchResumeTest, KilledRunIsContinuedOnlyAgainstTheSameVersion)
{
    const std::string v1 = Body(2 * 1024 * 1024);
    std::string v2 = v1;
    for (std::size_t i = 0; i < v2.size(); i += 4096)
        v2[i] = char(v2[i] ^ 0x5a);
    struct Case {
        const char* what;
        const std::string* then;
        const char* etag;
        bool continued;
    };
    const Case cases[] = {
        {"the same file", &v1, "\"v1\"", true},
        {"a changed file", &v2, "\"v2\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(Out()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Out()));
        TestHttpServer server;
        HttpResponse first = HttpResponse::Ok(v1, {{"ETag", "\"v1\""}});
        first.end = HttpResponse::End::Stall;
        first.endAfterBytes = 256 * 1024;
        server.On("/big.bin", first);
        const QStringList command = {"-c", "--json", "--no-cache", "-P", Out(), server.Url("/big.bin")};

        QProcess process;
        Start(process, command);
        ASSERT_TRUE(server.WaitForHeld(1));
        ASSERT_TRUE(WaitFor([&] { return Waiting("big.bin").size() == int(first.endAfterBytes); }));
        ASSERT_EQ(::kill(pid_t(process.processId()), SIGKILL), 0);
        Collect(process);
        server.ReleaseStalls();
        EXPECT_EQ(Waiting("validator"), QByteArray::number(qint64(v1.size())) + " \"v1\"\n")
            << "kept before the body";

        const std::string then = *c.then;
        const Headers headers = {{"ETag", c.etag}};
        server.On("/big.bin", [&then, headers](const HttpRequest& request) {
            return RangeResponse(request, then, headers);
        });
        const RunResult again = Fetch(command);
        EXPECT_EQ(again.exitCode, 0) << Describe(again);
        EXPECT_TRUE(ReadAll(Out() + "/big.bin") == QByteArray::fromStdString(then)) << "the server's file, unspliced";
        const std::vector<HttpRequest> requests = server.Requests("/big.bin");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].Header("If-Range"), "\"v1\"");
        ASSERT_EQ(again.json.size(), 1u) << Describe(again);
        EXPECT_EQ(again.json[0]["resumedFrom"].toDouble(), c.continued ? double(first.endAfterBytes) : 0.0);
    }
}

TEST_F(FetchResumeTest, AResetBodyIsRetriedFromWhereItStoppedUnlessRetriesAreOff)
{
    const std::string body = Body(400000);
    const std::size_t cut = 200000;
    struct Case {
        const char* what;
        QStringList options;
        int exitCode;
        int attempts;
    };
    const Case cases[] = {
        {"default retries", {}, 0, 2},
        {"--retry 0", {"--retry", "0"}, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(Out()).removeRecursively();
        TestHttpServer server;
        // Every request for the whole file is cut, also the one Qt may repeat by itself after the
        // reset; only a retry, which asks for the rest, gets an answer to its end.
        server.On("/data.bin", [&body, cut](const HttpRequest& request) {
            HttpResponse response = RangeResponse(request, body, kValidators);
            if (request.Header("Range").empty()) {
                response.end = HttpResponse::End::Reset;
                response.endAfterBytes = cut;
            }
            return response;
        });

        const RunResult run =
            Fetch(c.options + QStringList({"--json", "--no-cache", "-P", Out(), server.Url("/data.bin")}));
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        // A reset drops what was still in flight: the retry asks from what reached the disk.
        std::vector<std::string> ranges = Ranges(server, "/data.bin");
        // A plain request repeated at once is Qt's own re-send, not an attempt of ours.
        while (ranges.size() > 1 && ranges[0].empty() && ranges[1].empty())
            ranges.erase(ranges.begin());
        ASSERT_EQ(ranges.size(), std::size_t(c.attempts));
        EXPECT_EQ(ranges[0], "");
        if (ranges.size() > 1) {
            const std::string prefix = "bytes=";
            ASSERT_EQ(ranges[1].rfind(prefix, 0), 0u) << ranges[1];
            const long long from = std::stoll(ranges[1].substr(prefix.size()));
            EXPECT_GT(from, 0) << ranges[1];
            EXPECT_LE(from, static_cast<long long>(cut)) << ranges[1];
        }
        ASSERT_EQ(run.json.size(), 1u) << Describe(run);
        EXPECT_EQ(run.json[0]["attempts"].toInt(), c.attempts) << Describe(run);
        EXPECT_EQ(run.json[0]["resumedFrom"].toDouble(-1), 0.0) << "nothing came from an earlier run";
        if (c.exitCode == 0) {
            EXPECT_TRUE(ReadAll(Out() + "/data.bin") == QByteArray::fromStdString(body));
            EXPECT_EQ(Placed(), QStringList({"data.bin"}));
        } else {
            EXPECT_EQ(run.json[0]["status"].toString(), "network-error");
            EXPECT_EQ(Placed(), QStringList());
        }
    }
}

} // namespace
