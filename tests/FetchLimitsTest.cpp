// The program's time limits, run as a user runs them: the built brenvik-fetch against loopback
// servers that never answer, stall or keep failing.
#include "tests/support/FetchProgramTest.h"
#include "tests/support/TestHttpServer.h"

#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

using Brenvik::Test::FetchRun;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;

using FetchLimitsTest = Brenvik::Test::FetchProgramTest;

// Each limit ends what it limits, with its own words on the line, in the JSON and in the exit
// status; and leaves alone what it does not limit.
TEST_F(FetchLimitsTest, TimeLimitsEndADownloadWithTheirReason)
{
    TestHttpServer server;
    // The body is given but never goes out: with NoResponse the client gets no answer at all,
    // which is what "no answer within" needs.
    HttpResponse silent = HttpResponse::Ok("never sent");
    silent.end = HttpResponse::End::NoResponse;
    server.On("/silent.bin", silent);
    // 1000 of 200000 bytes arrive and then nothing more, so an answer has begun and the connect
    // time-out no longer applies; the total time has to end this one.
    HttpResponse stalled = HttpResponse::Ok(std::string(200000, 's'));
    stalled.end = HttpResponse::End::Stall;
    stalled.endAfterBytes = 1000;
    server.On("/stalled.bin", stalled);
    HttpResponse reset = HttpResponse::Ok(std::string(1000, 'r'));
    reset.end = HttpResponse::End::Reset;
    server.On("/reset.bin", reset);
    // Headers at once, then the body slowly: longer in all than the connect time-out.
    HttpResponse slow = HttpResponse::Ok(std::string(5000, 'w'));
    // Five pieces of 1000 bytes with 400 ms between them take at least 1.6 s, well past the 1 s
    // connect time-out of the row that must still succeed.
    slow.pieceSize = 1000;
    slow.pieceDelay = std::chrono::milliseconds(400);
    server.On("/slow.bin", slow);

    struct Case {
        const char* what;
        QStringList arguments;
        std::string path;
        int exitCode;
        const char* category; // error.category in the JSON; nullptr: it succeeds
        const char* says;     // on the failure's line and in the JSON's message
        // Counts the first request too, so "--retry 1" expects 2. It stays 0 where the row fixes
        // no number of tries, as with "--retry 20" cut off after 2 s.
        int attempts;         // 0: not checked
    };
    // The expected words tell the limits apart: the stalled rows pass "--stall-timeout 0" and must
    // fail with the total time's message, and /silent.bin gives a different reason under -m than
    // under --connect-timeout.
    const Case cases[] = {
        {"--connect-timeout",
         {"--connect-timeout", "0.5", "--retry", "0"},
         "/silent.bin",
         4,
         "timed-out",
         "no answer within 0.5 s",
         1},
        {"--connect-timeout, retried",
         {"--connect-timeout", "0.3", "--retry", "1"},
         "/silent.bin",
         4,
         "timed-out",
         "no answer within 0.3 s",
         2},
        {"--connect-timeout lets a slow body finish",
         {"--connect-timeout", "1", "--retry", "0"},
         "/slow.bin",
         0,
         nullptr,
         "",
         1},
        {"-m (curl)",
         {"-m", "1.5", "--stall-timeout", "0"},
         "/stalled.bin",
         4,
         "timed-out",
         "the download took longer than the 1.5 s allowed",
         0},
        {"--max-time",
         {"--max-time", "1.5", "--stall-timeout", "0"},
         "/stalled.bin",
         4,
         "timed-out",
         "the download took longer than the 1.5 s allowed",
         0},
        {"--max-time while waiting to retry",
         {"--max-time", "2", "--retry", "20"},
         "/reset.bin",
         4,
         "timed-out",
         "the download took longer than the 2 s allowed",
         0},
        {"--max-time before a silent answer",
         {"-m", "0.5", "--retry", "0"},
         "/silent.bin",
         4,
         "timed-out",
         "the download took longer than the 0.5 s allowed",
         1},
        {"--max-time 0 is no limit", {"--max-time", "0", "--connect-timeout", "0"}, "/slow.bin", 0, nullptr, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearOut();
        // The server outlives the rows and several share a path, so only the difference counts:
        // the first row leaves one request for /silent.bin, the second starts from 1 and ends at
        // 3, which makes its 2 attempts.
        const std::size_t before = server.Requests(c.path).size();
        const FetchRun run =
            Fetch(QStringList({"--no-cache", "--json", "-P", Out()}) + c.arguments + QStringList({server.Url(c.path)}));
        ASSERT_TRUE(run.finished) << run.Describe(2000);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Describe(2000);
        // Has to stop the test on failure, since front() on an empty list is undefined.
        ASSERT_EQ(run.json.size(), 1u) << run.Describe(2000);
        const QJsonObject json = run.json.front();
        if (c.category == nullptr) {
            EXPECT_EQ(json["status"].toString(), "ok") << run.Describe(2000);
            // mid(1) drops the leading slash, "/slow.bin" to "slow.bin"; comparing the whole
            // listing also catches a leftover or second file beside it.
            EXPECT_EQ(Entries(Out()), QStringList({QString::fromStdString(c.path).mid(1)}));
        } else {
            EXPECT_EQ(json["status"].toString(), "network-error") << run.Describe(2000);
            EXPECT_EQ(json["error"].toObject()["category"].toString(), c.category) << run.Describe(2000);
            EXPECT_TRUE(json["error"].toObject()["message"].toString().contains(c.says)) << run.Describe(2000);
            EXPECT_TRUE(run.err.contains(QByteArray("failed: timed out (") + c.says)) << run.Describe(2000);
            // The path's own slash joins it to the directory. For /stalled.bin this matters most,
            // as part of the body did arrive.
            EXPECT_FALSE(QFile::exists(Out() + QString::fromStdString(c.path))) << "no file for a failure";
        }
        if (c.attempts > 0) {
            EXPECT_EQ(json["attempts"].toInt(), c.attempts) << run.Describe(2000);
            // The program's own count and what the server saw must agree.
            EXPECT_EQ(server.Requests(c.path).size() - before, std::size_t(c.attempts));
        }
    }

    // Seconds as curl takes them; anything else is a usage error naming the option.
    struct Refused {
        QStringList arguments;
        const char* says;
    };
    // "-1", "1e9" and "nan" all read as numbers to strtod, so parsing alone would not refuse them.
    // Either spelling of the total limit is answered with both names.
    const Refused refused[] = {
        {{"--connect-timeout", "soon"}, "--connect-timeout wants seconds"},
        {{"--connect-timeout", "-1"}, "--connect-timeout wants seconds"},
        {{"-m", "1e9"}, "-m/--max-time wants seconds"},
        {{"--max-time", "nan"}, "-m/--max-time wants seconds"},
    };
    for (const Refused& r : refused) {
        // The URL is one that works, so the option's value is the only thing wrong with the
        // command.
        const FetchRun run = Fetch(r.arguments + QStringList({server.Url("/slow.bin")}));
        EXPECT_EQ(run.exitCode, 2) << run.Describe(2000);
        EXPECT_TRUE(run.err.contains(r.says)) << run.Describe(2000);
    }
}

} // namespace
