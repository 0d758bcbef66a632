// Runs the built brenvik-fetch against loopback servers and checks what it leaves on disk, what it
// prints and what the servers saw.
#include "tests/support/FetchProgramTest.h"
#include "tests/support/FetchSandbox.h"
#include "tests/support/NginxServer.h"
#include "tests/support/PrintQString.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <pty.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using Brenvik::Test::FetchSandbox;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::NginxServer;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using RunResult = Brenvik::Test::FetchRun;

const char* const kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr double kLastModifiedSeconds = 1445412480;

// A scratch area per test: the output directory, the cache, and the program's own temporary
// directory (TMPDIR), HOME and XDG_CACHE_HOME, so that nothing outside it is touched and leftovers
// can be seen.
class FetchTest : public Brenvik::Test::FetchProgramTest {
protected:
    static RunResult Collect(QProcess& process)
    {
        // A sanitizer's report ends the program with status 1, which some tests expect anyway; and
        // the program says so when downloaders outlive the end of every URL.
        return FetchSandbox::Collect(process, kWaitMs,
                                     {"Sanitizer", "runtime error:", "still held after every URL ended"});
    }

    RunResult Fetch(const QStringList& arguments) const
    {
        QProcess process;
        Start(process, arguments);
        return Collect(process);
    }

    // Tree without the hidden directory where interrupted downloads wait to be continued.
    static QStringList Placed(const QString& dir)
    {
        QStringList placed;
        for (const QString& entry : Tree(dir)) {
            if (!entry.startsWith(QLatin1String(".brenvik-fetch-partial")))
                placed << entry;
        }
        return placed;
    }

    static QByteArray Body(int size, char seed = 'a')
    {
        QByteArray body(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            body[i] = char(seed + (i * 7 + i / 251) % 26);
        return body;
    }
};

std::string Describe(const RunResult& run)
{
    return run.Describe();
}

TEST_F(FetchTest, DownloadsEveryUrlIntoTheOutputDirectory)
{
    TestHttpServer server;
    const QByteArray big = Body(3 * 1024 * 1024);
    server.On("/files/big.bin", HttpResponse::Ok(big.toStdString(), {{"Last-Modified", kLastModified}}));
    server.On("/small.txt", HttpResponse::Ok("small\n"));
    server.On("/dir/", HttpResponse::Ok("<html></html>"));

    const RunResult run = Fetch({"--no-cache", "--json", "-P", Out(), server.Url("/files/big.bin"),
                                 server.Url("/small.txt"), server.Url("/dir/"), server.Url("/small.txt")});
    ASSERT_TRUE(run.finished) << Describe(run);
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(ReadAll(Out() + "/big.bin"), big);
    EXPECT_EQ(ReadAll(Out() + "/small.txt"), "small\n");
    EXPECT_EQ(ReadAll(Out() + "/index.html"), "<html></html>") << "a URL without a file name";
    EXPECT_EQ(Tree(Out()), QStringList({"big.bin", "index.html", "small.txt"}));

    // A repeated URL is one download, reported once.
    ASSERT_EQ(run.json.size(), 3u) << Describe(run);
    EXPECT_EQ(server.Requests("/small.txt").size(), 1u);
    std::map<QString, QJsonObject> byUrl;
    for (const QJsonObject& line : run.json)
        byUrl[line["url"].toString()] = line;
    const QJsonObject bigLine = byUrl[server.Url("/files/big.bin")];
    EXPECT_EQ(bigLine["status"].toString(), "ok");
    EXPECT_EQ(bigLine["finishCode"].toInt(-1), 0);
    EXPECT_EQ(bigLine["file"].toString(), Out() + "/big.bin");
    EXPECT_EQ(bigLine["mtime"].toDouble(), kLastModifiedSeconds);
    EXPECT_EQ(bigLine["fromCache"].toBool(true), false);
    EXPECT_EQ(byUrl[server.Url("/small.txt")]["mtime"].toDouble(-1), 0) << "no Last-Modified";

    for (const HttpRequest& request : server.Requests())
        EXPECT_EQ(request.Header("User-Agent"), "brenvik-fetch/" BRENVIK_FETCH_VERSION);
    EXPECT_EQ(Tree(Path("tmp")), QStringList()) << "the downloads' temporary directories are gone";
    EXPECT_EQ(Tree(Path("xdg")), QStringList()) << "--no-cache writes no cache";
}

// The server answers like a real one: 304 when If-Modified-Since names the file's time.
HttpResponse Conditional(const HttpRequest& request, const std::string& body)
{
    if (request.Header("If-Modified-Since") == kLastModified)
        return HttpResponse::Status(304);
    return HttpResponse::Ok(body, {{"Last-Modified", kLastModified}});
}

TEST_F(FetchTest, ASecondRunIsServedFromTheCacheAfterOneConditionalRequest)
{
    struct Case {
        const char* what;
        std::string path;  // what the program is asked for
        QString file;      // the name it must produce
        bool defaultCache; // no --cache-dir: the cache goes below XDG_CACHE_HOME
    };
    const Case cases[] = {
        {"direct", "/data.bin", "data.bin", false},
        {"through a redirect", "/latest", "release.tar.gz", true},
        {"without a file name", "/site/", "index.html", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer server;
        const std::string body = Body(200000, 'k').toStdString();
        server.On("/data.bin", [&](const HttpRequest& r) { return Conditional(r, body); });
        server.On("/releases/release.tar.gz", [&](const HttpRequest& r) { return Conditional(r, body); });
        server.On("/latest", HttpResponse::Redirect(302, "/releases/release.tar.gz"));
        server.On("/site/", [&](const HttpRequest& r) { return Conditional(r, body); });
        QStringList cache = c.defaultCache ? QStringList() : QStringList({"--cache-dir", Path("cache")});

        const QString firstOut = Path(QString("first-%1").arg(&c - cases));
        const QString secondOut = Path(QString("second-%1").arg(&c - cases));
        const RunResult first = Fetch(cache + QStringList({"--json", "-P", firstOut, server.Url(c.path)}));
        ASSERT_EQ(first.exitCode, 0) << Describe(first);
        ASSERT_EQ(first.json.size(), 1u) << Describe(first);
        EXPECT_FALSE(first.json[0]["fromCache"].toBool(true));
        const std::size_t requestsAfterFirst = server.RequestCount();

        const RunResult second = Fetch(cache + QStringList({"--json", "-P", secondOut, server.Url(c.path)}));
        ASSERT_EQ(second.exitCode, 0) << Describe(second);
        ASSERT_EQ(second.json.size(), 1u) << Describe(second);
        EXPECT_EQ(second.json[0]["status"].toString(), "ok");
        EXPECT_TRUE(second.json[0]["fromCache"].toBool(false)) << Describe(second);
        EXPECT_EQ(second.json[0]["mtime"].toDouble(), kLastModifiedSeconds);
        EXPECT_EQ(second.json[0]["file"].toString(), secondOut + "/" + c.file);
        EXPECT_EQ(ReadAll(secondOut + "/" + c.file).toStdString(), body);
        EXPECT_EQ(Tree(secondOut), QStringList({c.file}));

        // The second run asked once, conditionally, and did not fetch the file again after the 304.
        const std::vector<HttpRequest> requests = server.Requests();
        std::size_t conditional = 0;
        for (std::size_t i = requestsAfterFirst; i < requests.size(); ++i) {
            if (requests[i].path != "/latest") {
                EXPECT_EQ(requests[i].Header("If-Modified-Since"), kLastModified) << requests[i].target;
                ++conditional;
            }
        }
        EXPECT_EQ(conditional, 1u);

        const QString cacheRoot = c.defaultCache ? Path("xdg/brenvik-fetch") : Path("cache");
        EXPECT_TRUE(QFileInfo(cacheRoot).isDir());
        EXPECT_EQ(Tree(Path("tmp")), QStringList());
        QDir(Path("xdg/brenvik-fetch")).removeRecursively();
        QDir(Path("cache")).removeRecursively();
    }
}

// The reason a failure names, checked on the line, in the JSON and in the exit status.
struct FailureExpectation {
    QString line;     // what follows "failed: "; with an empty category, whatever the JSON says
    QString category; // error.category; empty: any
    int httpStatus;   // 0: null
    int exitCode;     // alone in its run
};

::testing::AssertionResult SaysWhy(const QJsonObject& json, const QByteArray& err, const FailureExpectation& expected)
{
    const QJsonObject error = json["error"].toObject();
    FailureExpectation e = expected;
    if (e.category.isEmpty())
        e = {error["message"].toString(), error["category"].toString(), json["httpStatus"].toInt(), e.exitCode};
    if (error["category"].toString() != e.category || error["message"].toString() != e.line)
        return ::testing::AssertionFailure() << "error " << QJsonDocument(error).toJson().toStdString();
    if (e.httpStatus != 0 ? json["httpStatus"].toInt() != e.httpStatus : !json["httpStatus"].isNull())
        return ::testing::AssertionFailure()
               << "httpStatus " << json["httpStatus"].toVariant().toString().toStdString();
    if (!err.contains("  failed: " + e.line.toUtf8() + " (" + json["url"].toString().toUtf8() + ")"))
        return ::testing::AssertionFailure() << "no line 'failed: " << e.line.toStdString() << "'";
    return ::testing::AssertionSuccess();
}

TEST_F(FetchTest, AFailureSaysWhyInItsLineItsJsonAndTheExitStatusAndPlacesNoPartialFile)
{
    struct Case {
        const char* what;
        HttpResponse response;
        QStringList options;
        FailureExpectation expected;
    };
    HttpResponse cut = HttpResponse::Ok(Body(100000).toStdString());
    cut.end = HttpResponse::End::Close;
    cut.endAfterBytes = 30000;
    HttpResponse reset = cut;
    reset.end = HttpResponse::End::Reset;
    HttpResponse stall = cut;
    stall.end = HttpResponse::End::Stall;
    HttpResponse silent = HttpResponse::Ok("never sent");
    silent.end = HttpResponse::End::NoResponse;
    const Case cases[] = {
        {"404", HttpResponse::Status(404, "not here"), {}, {"404 Not Found", "http-status", 404, 8}},
        {"500", HttpResponse::Status(500, "broken"), {}, {"500 Internal Server Error", "http-status", 500, 8}},
        {"401", HttpResponse::Status(401, "who are you"), {}, {"401 Unauthorized", "http-status", 401, 6}},
        // How a cut reads is the downloader's to word; the kind is what scripts rely on.
        {"body cut short", cut, {}, {"", "", 0, 4}},
        {"connection reset", reset, {}, {"", "", 0, 4}},
        // The answer's status came before the body stopped.
        {"stalled mid-body", stall, {"--stall-timeout", "1"}, {"no data for 1 s", "stalled", 200, 4}},
        {"no answer at all", silent, {"--stall-timeout", "1.5"}, {"no data for 1.5 s", "stalled", 0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer server;
        server.On("/bad.bin", c.response);
        server.On("/good.txt", HttpResponse::Ok("good"));
        QDir(Out()).removeRecursively();

        // Without retries: what is looked at here is how the last failure reads.
        const RunResult run =
            Fetch(c.options + QStringList({"--retry", "0", "--json", "--cache-dir", Path("cache"), "-P", Out(),
                                           server.Url("/bad.bin"), server.Url("/good.txt")}));
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(Placed(Out()), QStringList({"good.txt"})) << "the other download still completes";
        EXPECT_EQ(Tree(Path("tmp")), QStringList());
        ASSERT_EQ(run.json.size(), 2u) << Describe(run);
        const bool firstIsBad = run.json[0]["url"].toString() == server.Url("/bad.bin");
        const QJsonObject& bad = firstIsBad ? run.json[0] : run.json[1];
        const QJsonObject& good = firstIsBad ? run.json[1] : run.json[0];
        EXPECT_EQ(bad["status"].toString(), c.expected.exitCode == 8   ? "http-error"
                                            : c.expected.exitCode == 6 ? "auth-error"
                                                                       : "network-error")
            << "an HTTP error is not a network error: " << Describe(run);
        EXPECT_TRUE(bad["file"].isNull());
        EXPECT_FALSE(bad["fromCache"].toBool(true));
        EXPECT_TRUE(SaysWhy(bad, run.err, c.expected)) << Describe(run);
        EXPECT_TRUE(good["error"].isNull()) << Describe(run);
        EXPECT_EQ(run.exitCode, c.expected.exitCode) << Describe(run);
        server.ReleaseStalls();
    }
}

TEST_F(FetchTest, FailuresBeforeAnyAnswerSayWhy)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString refusedUrl = QStringLiteral("http://127.0.0.1:%1/a.bin").arg(closed.serverPort());
    closed.close();
    struct Case {
        const char* what;
        QString url;
        FailureExpectation expected;
    };
    const Case cases[] = {
        {"refused", refusedUrl, {"connection refused", "connection-refused", 0, 4}},
        {"no such host", "http://no-such-host.invalid/a.bin", {"host not found", "host-not-found", 0, 4}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    std::unique_ptr<NginxServer> nginx;
    QTemporaryDir site;
    if (NginxServer::Available() && !NginxServer::OpenSsl().isEmpty()) {
        QFile file(site.path() + "/a.bin");
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("secret of the site");
        file.close();
        NginxServer::Options options;
        options.tls = true;
        nginx = std::make_unique<NginxServer>(site.path(), options);
        EXPECT_TRUE(nginx->IsRunning()) << nginx->ErrorLog().toStdString();
        all.push_back(
            {"self-signed certificate", nginx->UntrustedHttpsUrl("/a.bin"), {"certificate not trusted", "tls", 0, 5}});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        const RunResult run = Fetch({"--json", "--no-cache", "-P", Out(), c.url});
        ASSERT_TRUE(run.finished) << Describe(run);
        ASSERT_EQ(run.json.size(), 1u) << Describe(run);
        FailureExpectation expected = c.expected;
        const QString message = run.json[0]["error"].toObject()["message"].toString();
        if (expected.category == "tls") {
            // The details are the TLS library's words. Qt 5 names no certificate problem in its
            // error text, only the failed handshake.
            const bool qt5 = QT_VERSION < QT_VERSION_CHECK(6, 0, 0);
            EXPECT_TRUE(message.startsWith(expected.line + " (") || (qt5 && message == "TLS handshake failed"))
                << Describe(run);
            expected.line = message;
        }
        EXPECT_TRUE(SaysWhy(run.json[0], run.err, expected)) << Describe(run);
        EXPECT_EQ(run.exitCode, c.expected.exitCode) << Describe(run);
        EXPECT_EQ(Tree(Out()), QStringList());
    }
}

TEST_F(FetchTest, QuietLeavesOneLinePerFailureAndNoLibraryLog)
{
    TestHttpServer server;
    server.On("/missing.bin", HttpResponse::Status(404, "not here"));
    server.On("/broken.bin", HttpResponse::Status(500, "broken"));
    const RunResult run =
        Fetch({"-q", "--no-cache", "-P", Out(), server.Url("/missing.bin"), server.Url("/broken.bin")});
    ASSERT_TRUE(run.finished) << Describe(run);
    QList<QByteArray> lines = run.err.trimmed().split('\n');
    std::sort(lines.begin(), lines.end());
    ASSERT_EQ(lines.size(), 2) << Describe(run);
    EXPECT_EQ(lines[0], "brenvik-fetch: " + server.Url("/broken.bin").toUtf8() + ": 500 Internal Server Error")
        << Describe(run);
    EXPECT_EQ(lines[1], "brenvik-fetch: " + server.Url("/missing.bin").toUtf8() + ": 404 Not Found") << Describe(run);
    EXPECT_EQ(run.exitCode, 8) << "both failed the same way";
}

TEST_F(FetchTest, NameCollisionsGetFreeNamesUnlessOverwriting)
{
    TestHttpServer server;
    server.On("/x/a.txt", HttpResponse::Ok("from x"));
    server.On("/y/a.txt", HttpResponse::Ok("from y"));
    QFile existing(Out() + "/a.txt");
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("mine");
    existing.close();

    const RunResult kept = Fetch({"--no-cache", "-P", Out(), server.Url("/x/a.txt"), server.Url("/y/a.txt")});
    ASSERT_EQ(kept.exitCode, 0) << Describe(kept);
    EXPECT_EQ(ReadAll(Out() + "/a.txt"), "mine");
    EXPECT_EQ(Tree(Out()), QStringList({"a (1).txt", "a (2).txt", "a.txt"}));
    const QSet<QByteArray> numbered{ReadAll(Out() + "/a (1).txt"), ReadAll(Out() + "/a (2).txt")};
    EXPECT_EQ(numbered, QSet<QByteArray>({"from x", "from y"}));

    const RunResult replaced = Fetch({"--no-cache", "--overwrite", "-P", Out(), server.Url("/x/a.txt")});
    ASSERT_EQ(replaced.exitCode, 0) << Describe(replaced);
    EXPECT_EQ(ReadAll(Out() + "/a.txt"), "from x");
    EXPECT_EQ(Tree(Out()).size(), 3);
}

TEST_F(FetchTest, NoPasswordInAnyOutputOrLog)
{
    TestHttpServer server;
    server.On("/secret.txt", HttpResponse::Ok("data"));
    for (const char* path : {"/secret.txt", "/missing.txt"}) {
        SCOPED_TRACE(path);
        QUrl url(server.Url(path));
        url.setUserName("alice");
        url.setPassword("s3cr3t-pw");
        for (const QStringList& mode : {QStringList({"-v", "--json"}), QStringList({"--head", "--json", "-v"})}) {
            const RunResult run = Fetch(mode + QStringList({"--no-cache", "-P", Out(), url.toString()}));
            ASSERT_TRUE(run.finished) << Describe(run);
            EXPECT_FALSE(run.out.contains("s3cr3t")) << Describe(run);
            EXPECT_FALSE(run.err.contains("s3cr3t")) << Describe(run);
            EXPECT_TRUE(run.out.contains("alice@")) << "the URL is still recognisable\n" << Describe(run);
        }
    }
    const RunResult badUrl = Fetch({"ftp://alice:s3cr3t-pw@127.0.0.1/x"});
    EXPECT_EQ(badUrl.exitCode, 2);
    EXPECT_FALSE(badUrl.err.contains("s3cr3t")) << badUrl.err.toStdString();
}

TEST_F(FetchTest, VerboseShowsTheLibrarysLogAndNothingIsLoggedToFiles)
{
    TestHttpServer server;
    server.On("/a.txt", HttpResponse::Ok("a"));
    const RunResult verbose = Fetch({"-v", "--quiet", "--no-cache", "-P", Out(), server.Url("/a.txt")});
    ASSERT_EQ(verbose.exitCode, 0) << Describe(verbose);
    EXPECT_TRUE(verbose.err.contains("Download started: URL= " + server.Url("/a.txt").toUtf8())) << Describe(verbose);

    const RunResult normal = Fetch({"--quiet", "--overwrite", "--no-cache", "-P", Out(), server.Url("/a.txt")});
    ASSERT_EQ(normal.exitCode, 0) << Describe(normal);
    EXPECT_TRUE(normal.err.isEmpty()) << Describe(normal);
    // glog's default place for log files is TMPDIR; the program's TMPDIR is ours.
    EXPECT_EQ(Tree(Path("tmp")), QStringList());
    EXPECT_EQ(Tree(Path("home")), QStringList());
}

TEST_F(FetchTest, ProgressIsPlainTextWhenStandardErrorIsNoTerminal)
{
    TestHttpServer server;
    HttpResponse slow = HttpResponse::Ok(Body(400000).toStdString());
    slow.pieceSize = 20000;
    slow.pieceDelay = std::chrono::milliseconds(150);
    server.On("/slow.bin", slow);

    const RunResult run = Fetch({"--no-cache", "-P", Out(), server.Url("/slow.bin")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_FALSE(run.err.contains('\x1b')) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains('\r')) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("slow.bin")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("done -> " + Out().toUtf8() + "/slow.bin")) << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty()) << "results go to standard output only with --json";

    const RunResult quiet = Fetch({"--no-cache", "--quiet", "--overwrite", "-P", Out(), server.Url("/slow.bin")});
    ASSERT_EQ(quiet.exitCode, 0) << Describe(quiet);
    EXPECT_TRUE(quiet.err.isEmpty()) << quiet.err.toStdString();
}

TEST_F(FetchTest, InterruptCancelsEveryDownloadAndLeavesNothingBehind)
{
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(signalNumber));
        TestHttpServer server;
        // Part of the body, then silence until the interrupt, however long the start takes.
        HttpResponse slow = HttpResponse::Ok(Body(4 * 1024 * 1024).toStdString());
        slow.end = HttpResponse::End::Stall;
        slow.endAfterBytes = 64 * 1024;
        server.On("/slow.bin", slow);
        HttpResponse silent = HttpResponse::Ok("never sent");
        silent.end = HttpResponse::End::NoResponse;
        server.On("/silent.bin", silent);

        QProcess process;
        Start(process, {"--json", "--cache-dir", Path("cache"), "-P", Out(), server.Url("/slow.bin"),
                        server.Url("/silent.bin")});
        ASSERT_TRUE(server.WaitForRequests(2)) << "both requests reached the server";
        // Bytes arrived: the partial file, kept hidden in the output directory, has grown.
        const bool receiving = WaitFor([&] {
            QDirIterator it(Out(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                if (QFileInfo(it.next()).size() > 0)
                    return true;
            }
            return false;
        });
        ASSERT_TRUE(receiving) << "the program received part of the body";
        ASSERT_EQ(::kill(pid_t(process.processId()), signalNumber), 0);

        const RunResult run = Collect(process);
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(run.exitCode, 130) << Describe(run);
        ASSERT_EQ(run.json.size(), 2u) << Describe(run);
        for (const QJsonObject& line : run.json) {
            EXPECT_EQ(line["status"].toString(), "cancelled") << Describe(run);
            EXPECT_TRUE(line["file"].isNull());
        }
        // Its bytes wait for the next run, and the line says how to get the rest.
        EXPECT_TRUE(run.err.contains("slow.bin  interrupted: run the same command to continue (" +
                                     server.Url("/slow.bin").toUtf8() + ")"))
            << Describe(run);
        EXPECT_FALSE(run.err.contains("failed: cancelled")) << Describe(run);
        EXPECT_EQ(Placed(Out()), QStringList()) << "no partial file under a final name";
        EXPECT_EQ(Tree(Path("tmp")), QStringList()) << "no temporary directory left";
        server.ReleaseStalls();
    }
}

TEST_F(FetchTest, BadInputIsAUsageErrorWithOneClearLine)
{
    QFile file(Path("plain-file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct Case {
        QStringList arguments;
        const char* mentions;
    };
    const Case cases[] = {
        {{}, "no URL"},
        {{"--no-such-option", "http://127.0.0.1/a"}, "no-such-option"},
        {{"ftp://127.0.0.1/a"}, "unsupported scheme"},
        {{"file:///etc/passwd"}, "unsupported scheme"},
        {{"http://127.0.0.1:99999/a"}, "invalid URL"},
        {{"http://"}, "no host"},
        {{"http://[::1/a"}, "invalid URL"},
        {{"-P", Path("plain-file"), "http://127.0.0.1/a"}, "not a directory"},
        {{"-P", Path("plain-file/sub"), "http://127.0.0.1/a"}, "cannot create"},
        {{"--cache-dir", Path("plain-file/cache"), "http://127.0.0.1/a"}, "cache directory"},
        {{"--stall-timeout", "soon", "http://127.0.0.1/a"}, "--stall-timeout"},
        {{"--max-redirects=-1", "--head", "http://127.0.0.1/a"}, "--max-redirects"},
        {{"--max-redirects", "101", "--head", "http://127.0.0.1/a"},
         "--max-redirects allows at most 100 redirections, not 101"},
        {{"--max-redirects", "1000000000", "--head", "http://127.0.0.1/a"}, "at most 100"},
        {{""}, "an empty URL argument (''): give an http:// or https:// URL"},
        {{"http://127.0.0.1/a", " "}, "an empty URL argument (' ')"},
        {{"--timeout", "0", "--head", "http://127.0.0.1/a"}, "--timeout"},
        {{"--no-cache", "--cache-dir", Path("cache"), "http://127.0.0.1/a"}, "exclude"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const RunResult run = Fetch(c.arguments + QStringList({"-P", Out()}).mid(c.arguments.contains("-P") ? 2 : 0));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        const QList<QByteArray> lines = run.err.trimmed().split('\n');
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines[0].startsWith("brenvik-fetch: ")) << Describe(run);
        EXPECT_TRUE(lines[0].contains(c.mentions)) << Describe(run);
        EXPECT_LE(lines.size(), 2) << "the problem and a hint, nothing more\n" << Describe(run);
        EXPECT_TRUE(run.out.isEmpty()) << Describe(run);
    }
    EXPECT_EQ(Tree(Out()), QStringList());
}

TEST_F(FetchTest, HelpAndVersionSucceed)
{
    const RunResult help = Fetch({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--output-dir", "--cache-dir", "--no-cache", "--overwrite", "--json", "--head",
                               "--stall-timeout", "--user-agent", "--quiet", "--verbose"})
        EXPECT_TRUE(help.out.contains(option)) << option;
    const RunResult version = Fetch({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.trimmed(), "brenvik-fetch " BRENVIK_FETCH_VERSION);
}

TEST_F(FetchTest, UserAgentCanBeChanged)
{
    TestHttpServer server;
    server.On("/a.txt", HttpResponse::Ok("a"));
    const RunResult run = Fetch({"--no-cache", "--user-agent", "probe/2 (test)", "-P", Out(), server.Url("/a.txt")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ASSERT_EQ(server.Requests("/a.txt").size(), 1u);
    EXPECT_EQ(server.Requests("/a.txt")[0].Header("User-Agent"), "probe/2 (test)");
}

// A real server's Last-Modified and 304: the cache answers the second run, and a changed file on
// the server is fetched again.
TEST_F(FetchTest, AgainstNginxTheCacheRevalidatesAndFollowsChanges)
{
    BRENVIK_REQUIRE_NGINX();
    ASSERT_TRUE(QDir(Root()).mkpath("site/sub"));
    const QByteArray big = Body(5 * 1024 * 1024, 'c');
    for (const auto& [path, content] :
         {std::pair<QString, QByteArray>{"site/big.bin", big}, {"site/sub/note.txt", "note"}}) {
        QFile file(Path(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            file.setFileTime(QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC), QFileDevice::FileModificationTime));
    }
    NginxServer nginx(Path("site"));
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();
    const QStringList urls{nginx.Url("/big.bin"), nginx.Url("/sub/note.txt")};
    auto run = [&](const QString& out) {
        return Fetch(QStringList({"--json", "--cache-dir", Path("cache"), "-P", Path(out)}) + urls);
    };

    for (const char* out : {"first", "second"}) {
        SCOPED_TRACE(out);
        const RunResult result = run(out);
        ASSERT_EQ(result.exitCode, 0) << Describe(result);
        ASSERT_EQ(result.json.size(), 2u) << Describe(result);
        for (const QJsonObject& line : result.json) {
            EXPECT_EQ(line["fromCache"].toBool(), out == std::string("second")) << Describe(result);
            EXPECT_EQ(line["mtime"].toDouble(), 1600000000.0);
        }
        EXPECT_EQ(ReadAll(Path(out) + "/big.bin"), big);
        EXPECT_EQ(ReadAll(Path(out) + "/note.txt"), "note");
    }

    QFile note(Path("site/sub/note.txt"));
    ASSERT_TRUE(note.open(QIODevice::WriteOnly | QIODevice::Truncate));
    note.write("changed");
    note.close();
    ASSERT_TRUE(note.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        note.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC), QFileDevice::FileModificationTime));
    note.close();
    const RunResult third = run("third");
    ASSERT_EQ(third.exitCode, 0) << Describe(third);
    EXPECT_EQ(ReadAll(Path("third/note.txt")), "changed");
    EXPECT_EQ(ReadAll(Path("third/big.bin")), big);
    for (const QJsonObject& line : third.json) {
        const bool isNote = line["url"].toString().endsWith("note.txt");
        EXPECT_EQ(line["fromCache"].toBool(), !isNote) << Describe(third);
        EXPECT_EQ(line["mtime"].toDouble(), isNote ? 1700000000.0 : 1600000000.0);
    }
    EXPECT_EQ(Tree(Path("tmp")), QStringList());
}

TEST_F(FetchTest, HeadPrintsLastModifiedAndSize)
{
    BRENVIK_REQUIRE_NGINX();
    ASSERT_TRUE(QDir(Root()).mkpath("site"));
    QFile file(Path("site/page.html"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Body(12345));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        file.setFileTime(QDateTime::fromSecsSinceEpoch(1600000000, Qt::UTC), QFileDevice::FileModificationTime));
    file.close();
    NginxServer nginx(Path("site"));
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();

    const RunResult json = Fetch({"--head", "--json", nginx.Url("/page.html"), nginx.Url("/missing.html")});
    EXPECT_EQ(json.exitCode, 1) << "one URL gave nothing\n" << Describe(json);
    ASSERT_EQ(json.json.size(), 2u) << Describe(json);
    EXPECT_EQ(json.json[0]["url"].toString(), nginx.Url("/page.html"));
    EXPECT_EQ(json.json[0]["lastModified"].toString(), "2020-09-13T12:26:40Z");
    EXPECT_EQ(json.json[0]["size"].toDouble(), 12345);
    EXPECT_TRUE(json.json[1]["lastModified"].isNull());
    EXPECT_EQ(json.json[1]["size"].toDouble(-1), 0);
    EXPECT_EQ(Tree(Path("home")), QStringList()) << "--head downloads nothing";

    const RunResult plain = Fetch({"--head", nginx.Url("/page.html")});
    EXPECT_EQ(plain.exitCode, 0) << Describe(plain);
    EXPECT_TRUE(plain.out.contains("2020-09-13T12:26:40Z")) << Describe(plain);
    EXPECT_TRUE(plain.out.contains(" 12345 ")) << Describe(plain);
}

TEST_F(FetchTest, HeadPassesTheRedirectLimitOn)
{
    TestHttpServer server;
    server.On("/start", HttpResponse::Redirect(302, server.Url("/next").toStdString()));
    server.On("/next", HttpResponse::Redirect(301, server.Url("/file.bin").toStdString()));
    server.On("/file.bin", HttpResponse::Ok("0123456789", {{"Last-Modified", kLastModified}}));
    struct Case {
        QStringList options;
        double size;
    };
    for (const Case& c : {Case{{}, 10}, Case{{"--max-redirects", "2"}, 10}, Case{{"--max-redirects", "1"}, 0}}) {
        SCOPED_TRACE(c.options.join(' ').toStdString());
        const RunResult run = Fetch(c.options + QStringList({"--head", "--json", server.Url("/start")}));
        ASSERT_EQ(run.json.size(), 1u) << Describe(run);
        EXPECT_EQ(run.json[0]["size"].toDouble(-1), c.size) << Describe(run);
        EXPECT_EQ(run.exitCode, c.size > 0 ? 0 : 1) << Describe(run);
    }
}

TEST_F(FetchTest, ProgressOnATerminalIsRedrawnInPlaceWithinItsWidth)
{
    TestHttpServer server;
    // Pieces keep Qt's progress reports coming; the last piece waits until the screen shows what
    // is asked of it, however slow the program's ticks are.
    HttpResponse known = HttpResponse::Ok(Body(400000).toStdString());
    known.pieceSize = 20000;
    known.pieceDelay = std::chrono::milliseconds(80);
    known.end = HttpResponse::End::Stall;
    known.endAfterBytes = 380000;
    known.resumeOnRelease = true;
    server.On("/known.bin", known);
    HttpResponse unknown = known;
    unknown.contentLength = false;
    server.On("/unknown.bin", unknown);

    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    int master = -1;
    int slave = -1;
    char slaveName[256] = {};
    ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, &size), 0);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    QByteArray screen;
    auto drain = [&] {
        char buffer[4096];
        ssize_t got;
        while ((got = read(master, buffer, sizeof buffer)) > 0)
            screen.append(buffer, int(got));
    };

    QProcess process;
    process.setStandardErrorFile(QString::fromLocal8Bit(slaveName));
    Start(process, {"--no-cache", "-P", Out(), server.Url("/known.bin"), server.Url("/unknown.bin")});
    bool released = false;
    const bool ended = WaitFor([&] {
        drain();
        if (!released && screen.contains("\x1b[3A") && screen.contains("%") && screen.contains("[#") &&
            screen.contains("<=>")) {
            server.ReleaseStalls();
            released = true;
        }
        return process.state() == QProcess::NotRunning;
    });
    drain();
    close(slave);
    close(master);
    ASSERT_TRUE(ended) << (released ? "released; " : "held; ") << screen.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << screen.toStdString();

    EXPECT_TRUE(screen.contains("\x1b[3A")) << "the block of two lines and the overall line is redrawn in place";
    EXPECT_TRUE(screen.contains("%")) << "a percentage for the download of known size";
    EXPECT_TRUE(screen.contains("[#")) << "a bar";
    EXPECT_TRUE(screen.contains("<=>")) << "a moving marker for the download of unknown size";
    EXPECT_TRUE(screen.contains("done -> " + Out().toUtf8() + "/known.bin"));
    EXPECT_TRUE(screen.contains("done -> " + Out().toUtf8() + "/unknown.bin"));
    EXPECT_TRUE(screen.contains("Finished 2 files: 2 ok, 0 failed, ")) << "a summary ends the run";
    // Every drawn progress line fits the 80 columns, so a redraw never wraps.
    for (const QByteArray& piece : screen.split('\n')) {
        const int start = piece.lastIndexOf("\x1b[2K");
        QByteArray line = start < 0 ? piece : piece.mid(start + 4);
        line.replace("\r", "");
        if (line.contains("%") || line.contains("<=>")) {
            EXPECT_LT(line.size(), 80) << line.toStdString();
        }
    }
}

} // namespace
