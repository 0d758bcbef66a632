// Runs of the built brenvik-fetch side by side and after one another that was killed: what each
// leaves in the temporary directory and in the output directory's waiting downloads, and that
// none spoils another's.
#include "tests/support/FetchProgramTest.h"
#include "tests/support/FetchSandbox.h"
#include "tests/support/PrintQString.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using Brenvik::Test::Body;
using Brenvik::Test::FetchSandbox;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::RangeResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using RunResult = Brenvik::Test::FetchRun;

// The same ETag goes with the first part and with the later range answers, so the bytes one run
// kept still match what the server offers the next.
const std::vector<std::pair<std::string, std::string>> kValidators = {{"ETag", "\"v1\""}};

// Adds a look at the two places where unfinished bytes can lie: a run's own directory below "tmp",
// and the hidden partial directory inside the output directory. Tests poll these to learn what has
// reached the disk before they kill or release a run.
class FetchConcurrentRunsTest : public Brenvik::Test::FetchProgramTest {
protected:
    // Returns after the program has ended. A run that must overlap another is started with Start
    // and picked up later with Collect.
    RunResult Fetch(const QStringList& arguments) const
    {
        QProcess process;
        Start(process, arguments);
        return Collect(process);
    }

    // The runs' own directories in the temporary directory.
    QStringList RunDirs() const { return QDir(Path("tmp")).entryList({"brenvik-fetch-run-*"}, QDir::Dirs); }

    // The run directory holding a file named `name`, or empty.
    QString RunDirHolding(const QString& name) const
    {
        // The directory names are not known to the test, so a run is recognised by the file it is
        // downloading. The search goes into subdirectories and hidden files, and the first match
        // wins.
        for (const QString& dir : RunDirs()) {
            QDirIterator it(Path("tmp/" + dir), {name}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            if (it.hasNext())
                return dir;
        }
        return {};
    }

    // The bytes waiting below `outDir` to be continued under `name`; empty when none.
    static QByteArray Waiting(const QString& outDir, const QString& name)
    {
        // The first file of that name is taken. An empty result can mean no file or a file without
        // bytes yet, so callers compare the size or the content.
        QDirIterator it(outDir + "/.brenvik-fetch-partial", {name}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        return it.hasNext() ? ReadAll(it.next()) : QByteArray();
    }

    // An output directory whose waiting downloads cannot be kept there, so that each download
    // goes into the run's own directory.
    QString OutputWithoutPartials(const QString& name) const
    {
        const QString dir = Path(name);
        EXPECT_TRUE(QDir().mkpath(dir));
        // A plain file now occupies the name of the partial directory, so no directory can be
        // created there. It stays in place after the QFile object is gone.
        QFile blocker(dir + "/.brenvik-fetch-partial");
        EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
        return dir;
    }
};

TEST_F(FetchConcurrentRunsTest, AKilledRunsTemporaryDirectoryIsSweptWhileALiveRunsIsLeftToFinish)
{
    TestHttpServer server;
    HttpResponse stall = HttpResponse::Ok(std::string(256 * 1024, 'k'));
    // Without resumeOnRelease this answer stops after 1024 of its 262144 bytes, so the run cannot
    // finish before it is killed.
    stall.end = HttpResponse::End::Stall;
    stall.endAfterBytes = 1024;
    server.On("/killed.bin", stall);
    const QByteArray liveBody = Body(256 * 1024);
    HttpResponse live = HttpResponse::Ok(liveBody.toStdString());
    live.end = HttpResponse::End::Stall;
    live.endAfterBytes = 1024;
    // After the release the server sends the remaining 255 KiB, which lets this run finish at the
    // end of the test.
    live.resumeOnRelease = true;
    server.On("/live.bin", live);
    server.On("/quick.txt", HttpResponse::Ok("quick"));

    QProcess killed;
    Start(killed, {"-q", "--no-cache", "-P", OutputWithoutPartials("out-killed"), server.Url("/killed.bin")});
    // WaitForHeld counts the answers stalled on the server. One is the run to be killed; the wait
    // for two further down means that both runs are in mid-download together.
    ASSERT_TRUE(server.WaitForHeld(1));
    QProcess living;
    const QString liveOut = OutputWithoutPartials("out-live");
    Start(living, {"-q", "--json", "--no-cache", "-P", liveOut, server.Url("/live.bin")});
    ASSERT_TRUE(server.WaitForHeld(2));
    // Held means the first bytes were sent, not that they were written.
    ASSERT_TRUE(WaitFor([&] { return !RunDirHolding("killed.bin").isEmpty() && !RunDirHolding("live.bin").isEmpty(); }))
        << RunDirs().join(' ').toStdString();
    const QString killedDir = RunDirHolding("killed.bin");
    const QString liveDir = RunDirHolding("live.bin");
    ASSERT_NE(killedDir, liveDir);
    // On Unix this is SIGKILL, which the program cannot handle, so it has no chance to remove its
    // directory.
    killed.kill();
    // The process must be gone before the next run starts, or its directory would still belong to
    // a live run and be left alone.
    ASSERT_TRUE(killed.waitForFinished(kWaitMs));
    ASSERT_TRUE(RunDirs().contains(killedDir)) << "SIGKILL leaves it behind";

    const RunResult next = Fetch({"-q", "--no-cache", "-P", Out(), server.Url("/quick.txt")});
    EXPECT_EQ(next.exitCode, 0) << next.Describe();
    // Comparing the complete list also shows that the quick run removed its own directory.
    EXPECT_EQ(RunDirs(), QStringList{liveDir}) << "the killed run's directory is swept, the live one's left";
    EXPECT_EQ(ReadAll(Out() + "/quick.txt"), "quick");

    server.ReleaseStalls();
    const RunResult finished = Collect(living);
    ASSERT_TRUE(finished.finished) << finished.Describe();
    EXPECT_EQ(finished.exitCode, 0) << finished.Describe();
    // Compared inside EXPECT_TRUE, so a mismatch does not print both 256 KiB bodies.
    EXPECT_TRUE(ReadAll(liveOut + "/live.bin") == liveBody) << "the live run's download completes intact";
    EXPECT_EQ(RunDirs(), QStringList()) << "a run that ends removes its own directory";
}

// A second run of the same command while the first is still downloading: the bytes the first has
// on disk are neither continued (-c), nor truncated or dropped (no validator is kept yet), and
// both runs end with the whole file.
TEST_F(FetchConcurrentRunsTest, ASlotHeldByALiveRunIsLeftToItAndBothEndWithTheFile)
{
    const std::string body = Body(512 * 1024).toStdString();
    constexpr std::size_t kFirstPart = 128 * 1024;
    // Both rounds use the same paths, so each begins with an emptied output directory, a new
    // server and a request count of zero.
    for (const bool continueAsked : {false, true}) {
        SCOPED_TRACE(continueAsked ? "-c" : "without -c");
        ASSERT_TRUE(QDir(Out()).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(Out()));
        TestHttpServer server;
        std::atomic<int> requests{0};
        // The first request stalls after a part until released; any later one gets the file.
        server.On("/shared.bin", [&](const HttpRequest& request) {
            // The old count is tested: the first request sees 0 and goes on to the stalled answer,
            // the second sees 1 and is served here. A Range header would be honoured, so a second
            // run that wrongly continued could succeed, which is why the header itself is checked
            // below.
            if (requests++ > 0)
                return RangeResponse(request, body, kValidators);
            HttpResponse first = HttpResponse::Ok(body, kValidators);
            first.end = HttpResponse::End::Stall;
            first.endAfterBytes = kFirstPart;
            first.resumeOnRelease = true;
            return first;
        });
        QStringList command = {"--json", "--no-cache", "-P", Out(), server.Url("/shared.bin")};
        if (continueAsked)
            command.prepend("-c");

        QProcess first;
        Start(first, command);
        // Two waits are needed: the server has sent the first 131072 bytes, and then they are on
        // disk. Otherwise the second run might find nothing it could wrongly continue or truncate.
        ASSERT_TRUE(server.WaitForHeld(1));
        ASSERT_TRUE(WaitFor([&] { return Waiting(Out(), "shared.bin").size() == int(kFirstPart); }))
            << "the first part reached the disk";

        // The first run is still stalled here, so the second has to finish without waiting for it.
        const RunResult second = Fetch(command);
        EXPECT_EQ(second.exitCode, 0) << second.Describe();
        EXPECT_TRUE(second.err.contains("Another brenvik-fetch is downloading shared.bin")) << second.Describe();
        const std::vector<HttpRequest> sent = server.Requests("/shared.bin");
        // One request came from the first run, which is still held on it, so the last in the list
        // belongs to the second.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent.back().Header("Range"), "") << "the second run did not continue the first one's bytes";
        ASSERT_EQ(second.json.size(), 1u);
        EXPECT_EQ(second.json[0]["status"].toString(), "ok");
        // The path is taken from the program's own report, since the name of the placed file
        // depends on -c.
        EXPECT_TRUE(ReadAll(second.json[0]["file"].toString()) == QByteArray::fromStdString(body));
        EXPECT_TRUE(Waiting(Out(), "shared.bin") == QByteArray::fromStdString(body.substr(0, kFirstPart)))
            << "the first run's bytes are as it left them";

        // The first run now gets its remaining 384 KiB and places its file after the second run
        // has placed one.
        server.ReleaseStalls();
        const RunResult firstRun = Collect(first);
        ASSERT_TRUE(firstRun.finished) << firstRun.Describe();
        EXPECT_EQ(firstRun.exitCode, 0) << firstRun.Describe();
        ASSERT_EQ(firstRun.json.size(), 1u);
        EXPECT_EQ(firstRun.json[0]["status"].toString(), "ok");
        EXPECT_TRUE(ReadAll(firstRun.json[0]["file"].toString()) == QByteArray::fromStdString(body));
        // Read again after the first run has ended, to show that placing the later copy did not
        // damage this one. With -c both reports may name the same file, and the content must still
        // be whole.
        EXPECT_TRUE(ReadAll(second.json[0]["file"].toString()) == QByteArray::fromStdString(body));
        // -c replaces the output file; otherwise the later copy takes a numbered name.
        const QStringList placed =
            continueAsked ? QStringList{"shared.bin"} : QStringList{"shared (1).bin", "shared.bin"};
        // The list must match entirely, so a leftover partial directory would fail it too. "shared
        // (1).bin" comes first because a space sorts before a dot.
        EXPECT_EQ(Entries(Out()), placed) << "nothing waits once both are whole";
        EXPECT_EQ(RunDirs(), QStringList());
    }
}

TEST_F(FetchConcurrentRunsTest, AKilledRunsWaitingBytesAreContinuedByTheNextRun)
{
    const std::string body = Body(512 * 1024).toStdString();
    constexpr std::size_t kFirstPart = 128 * 1024;
    TestHttpServer server;
    // The validator is sent with the first part so that the killed run can keep it beside its
    // bytes for the next run to use.
    HttpResponse first = HttpResponse::Ok(body, kValidators);
    first.end = HttpResponse::End::Stall;
    first.endAfterBytes = kFirstPart;
    server.On("/big.bin", first);
    // Both runs use this same command; the second finds the waiting bytes through the same output
    // directory and URL.
    const QStringList command = {"-c", "--json", "--no-cache", "-P", Out(), server.Url("/big.bin")};

    QProcess killed;
    Start(killed, command);
    ASSERT_TRUE(server.WaitForHeld(1));
    // Killing before the whole part is on disk would leave fewer bytes, and the Range expected
    // below would not match.
    ASSERT_TRUE(WaitFor([&] { return Waiting(Out(), "big.bin").size() == int(kFirstPart); }));
    killed.kill();
    ASSERT_TRUE(killed.waitForFinished(kWaitMs));

    // Replaces the stalled answer for the same path, so the next run's range request gets the rest
    // of the body.
    server.On("/big.bin", [&body](const HttpRequest& request) { return RangeResponse(request, body, kValidators); });
    const RunResult again = Fetch(command);
    EXPECT_EQ(again.exitCode, 0) << again.Describe();
    EXPECT_TRUE(ReadAll(Out() + "/big.bin") == QByteArray::fromStdString(body));
    const std::vector<HttpRequest> sent = server.Requests("/big.bin");
    // Exactly one request per run: the second asks for the range directly, with no extra request
    // before it.
    ASSERT_EQ(sent.size(), 2u);
    // With 128 KiB kept, the header must read "bytes=131072-", which asks for everything from the
    // first byte not yet on disk.
    EXPECT_EQ(sent[1].Header("Range"), "bytes=" + std::to_string(kFirstPart) + "-")
        << "the dead run's lock does not keep its bytes from the next run";
    ASSERT_EQ(again.json.size(), 1u);
    // JSON numbers are read as doubles, which hold 131072 exactly, so comparing for equality
    // works.
    EXPECT_EQ(again.json[0]["resumedFrom"].toDouble(), double(kFirstPart));
}

} // namespace
