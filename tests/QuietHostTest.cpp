// What a host that never initialises glog sees of the library on its stderr, and what the Qt log
// bridge hands on, from a child process that uses the library as such a host does.
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

struct HostRun {
    int exitCode = -1;
    QString out;
    QString err;
};

HostRun RunHost(const QStringList& arguments)
{
    QProcess host;
    host.start(QStringLiteral(BRENVIK_QUIET_HOST), arguments);
    HostRun run;
    if (!host.waitForFinished(Brenvik::Test::kWaitMs)) {
        host.kill();
        host.waitForFinished();
        return run;
    }
    run.exitCode = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -2;
    run.out = QString::fromUtf8(host.readAllStandardOutput());
    run.err = QString::fromUtf8(host.readAllStandardError());
    return run;
}

// glog's line prefix: severity letter, then the date (I20270101 12:00:00.000000 ...).
const QRegularExpression kInfoLine(QStringLiteral("(^|\n)I\\d{8} "));

TEST(QuietHost, WritesNoInfoLineToTheStderrOfAHostWithoutGlog)
{
    Brenvik::Test::TestHttpServer server;
    server.On("/a.txt", Brenvik::Test::HttpResponse::Ok("hello"));
    const HostRun ok = RunHost({server.Url("/a.txt")});
    ASSERT_EQ(ok.exitCode, 0) << ok.err.toStdString();
    EXPECT_FALSE(ok.err.contains(kInfoLine)) << ok.err.toStdString();
    EXPECT_FALSE(ok.err.contains("Logging before InitGoogleLogging")) << ok.err.toStdString();
    EXPECT_TRUE(ok.err.trimmed().isEmpty()) << ok.err.toStdString();

    const HostRun failed = RunHost({server.Url("/missing.txt")});
    EXPECT_EQ(failed.exitCode, 2) << failed.err.toStdString();
    EXPECT_FALSE(failed.err.contains(kInfoLine)) << failed.err.toStdString();
}

TEST(QuietHost, BridgeHandsTheLibrarysLinesToQtLogging)
{
    Brenvik::Test::TestHttpServer server;
    server.On("/a.txt", Brenvik::Test::HttpResponse::Ok("hello"));
    const HostRun run = RunHost({server.Url("/a.txt"), "--bridge"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains("qt brenvik.download: Download finished: file ")) << run.out.toStdString();
    // Releasing the finished download is no cancellation.
    EXPECT_FALSE(run.out.contains("Download canceled")) << run.out.toStdString();
    EXPECT_FALSE(run.err.contains(kInfoLine)) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("Logging before InitGoogleLogging")) << run.err.toStdString();
}

} // namespace
