// Text the program did not write itself: URLs and input lines a user typed (passwords, bytes that
// are not UTF-8, control characters) and headers a server chose, as they reach the terminal, the
// server and the exit status. The built brenvik-fetch against loopback servers.
#include "tests/support/FetchProgramTest.h"
#include "tests/support/TestHttpServer.h"

#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Brenvik::Test::FetchProgramTest;
using Brenvik::Test::FetchRun;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;

class FetchOutsideTextTest : public FetchProgramTest {
protected:
    QString InputFile(const QByteArray& lines) const
    {
        const QString path = Path("urls.txt");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(lines) == lines.size());
        return path;
    }

    // A usage error is the two lines the program writes for one, with no control byte in them.
    static void ExpectOneProblemLine(const FetchRun& run)
    {
        EXPECT_EQ(run.exitCode, 2) << run.Describe(2000);
        EXPECT_EQ(run.err.count('\n'), 2) << run.Describe(2000);
        EXPECT_TRUE(run.err.endsWith("Try 'brenvik-fetch --help' for more information.\n")) << run.Describe(2000);
        for (char c : run.err)
            EXPECT_TRUE(uchar(c) >= 0x20 || c == '\n') << "control byte " << int(uchar(c)) << " in " << run.Describe();
    }
};

// Qt's error text quotes the URL and its user info, decoded; none of it may reach the terminal.
// (A space is percent-encoded as typed URLs get it, so the spaced password goes with a bad host.)
TEST_F(FetchOutsideTextTest, AMalformedUrlsPasswordIsNeverShown)
{
    const char* const urls[] = {
        "http://u:SECRETPW@[::1/x",   "http://u:SECRETPW@[zz]/", "http://u:SECRET PW@[zz]/", "http://u:SECRET#PW@h/x",
        "http://u:SECRET/PW@h/x",     "http://u:SECRET?PW@h/x",  "http:/u:SECRETPW@h",     "http://u:SECRET%20PW@[zz]/",
        "http://u:SECRETPW@h:99999/", "http://u:SECRET@PW@h^/",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        const FetchRun given = Fetch({"--no-cache", "-P", Out(), QString::fromUtf8(url)});
        ExpectOneProblemLine(given);
        EXPECT_FALSE(given.err.contains("SECRET")) << given.Describe(2000);
        const FetchRun listed = Fetch({"--no-cache", "-P", Out(), "-i", InputFile(QByteArray(url) + "\n")});
        ExpectOneProblemLine(listed);
        EXPECT_FALSE(listed.err.contains("SECRET")) << listed.Describe(2000);
        EXPECT_TRUE(listed.err.contains("line 1")) << listed.Describe(2000);
    }
}

TEST_F(FetchOutsideTextTest, AUsageErrorQuotesArgumentsOnOneLineWithoutEscapes)
{
    struct Case {
        const char* what;
        QStringList arguments;
    };
    const Case cases[] = {
        {"a newline in a URL", {"http://127.0.0.1/a\nb"}},
        {"a screen clear in a URL", {"http://127.0.0.1/a\x1b[2Jb c"}},
        {"a newline in an unknown option", {"--no-such\noption", "http://127.0.0.1/"}},
        {"a newline in an option's value", {"--parallel", "1\n2", "http://127.0.0.1/"}},
        {"a carriage return in a -i line", {"-i", InputFile("ftp://127.0.0.1/a\rb\x1b[2J\n")}},
        {"a newline in the output directory", {"-O", "x\ny/", "http://127.0.0.1/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectOneProblemLine(Fetch(c.arguments));
    }
}

// The byte the list names, not U+FFFD: what another tool would ask for the same line. The file
// begins with a byte order mark, as some editors write one.
TEST_F(FetchOutsideTextTest, AByteOfAnInputLineThatIsNotUtf8IsSentPercentEncoded)
{
    TestHttpServer server;
    server.On("/caf%E9.txt", HttpResponse::Ok("latin-1"));
    server.On("/caf%C3%A9.txt", HttpResponse::Ok("utf-8"));
    const QByteArray base = server.Url("/").toUtf8();
    const FetchRun run = Fetch({"--no-cache", "-q", "--json", "-P", Out(), "-i",
                                InputFile("\xEF\xBB\xBF" + base + "caf\xe9.txt\n" + base + "caf\xc3\xa9.txt\n")});
    EXPECT_EQ(run.exitCode, 0) << run.Describe(2000);
    std::vector<std::string> targets;
    for (const auto& request : server.Requests())
        targets.push_back(request.target);
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (std::vector<std::string>{"/caf%C3%A9.txt", "/caf%E9.txt"}));
}

// The server chose the name, in the user's directory: not a hidden file the user never sees.
TEST_F(FetchOutsideTextTest, ARedirectToAHiddenNameMakesNoHiddenFile)
{
    TestHttpServer server;
    server.On("/report.pdf", HttpResponse::Redirect(302, "/.bash_profile"));
    server.On("/.bash_profile", HttpResponse::Ok("echo owned"));
    const FetchRun run = Fetch({"--no-cache", "-q", "-P", Out(), server.Url("/report.pdf")});
    EXPECT_EQ(run.exitCode, 0) << run.Describe(2000);
    EXPECT_EQ(Entries(Out()), QStringList({"_bash_profile"})) << run.Describe(2000);
}

// What --head says of answers that are not a file's metadata.
TEST_F(FetchOutsideTextTest, HeadReportsNoNegativeSizeDatesPastYear9999AndErrorStatuses)
{
    TestHttpServer server;
    HttpResponse negative = HttpResponse::Ok("", {{"Content-Length", "-5"}});
    negative.contentLength = false;
    server.On("/negative", negative);
    server.On("/far", HttpResponse::Ok("12345", {{"Last-Modified", "Sat, 01 Jan 10000 00:00:00 GMT"}}));
    server.On("/gone", HttpResponse::Status(404, "no"));
    HttpResponse unimplemented = HttpResponse::Status(501, "no");
    unimplemented.headers = {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}};
    server.On("/unimplemented", unimplemented);

    const FetchRun bad = Fetch({"--head", "--json", server.Url("/negative")});
    EXPECT_EQ(bad.exitCode, 1) << "a malformed length is no answer\n" << bad.Describe(2000);
    ASSERT_EQ(bad.json.size(), 1u) << bad.Describe(2000);
    EXPECT_GE(bad.json[0].value("size").toDouble(), 0) << bad.Describe(2000);

    const FetchRun far = Fetch({"--head", "--json", server.Url("/far")});
    ASSERT_EQ(far.json.size(), 1u) << far.Describe(2000);
    EXPECT_EQ(far.exitCode, 0) << far.Describe(2000);
    EXPECT_EQ(far.json[0].value("lastModified").toString().toStdString(), "+10000-01-01T00:00:00Z");
    EXPECT_EQ(far.json[0].value("size").toDouble(), 5);

    const FetchRun gone = Fetch({"--head", server.Url("/gone")});
    EXPECT_EQ(gone.exitCode, 1) << gone.Describe(2000);
    EXPECT_TRUE(gone.out.contains("(404 Not Found)")) << gone.Describe(2000);
    const FetchRun missing = Fetch({"--head", "--json", server.Url("/unimplemented")});
    EXPECT_EQ(missing.exitCode, 1) << missing.Describe(2000);
    ASSERT_EQ(missing.json.size(), 1u) << missing.Describe(2000);
    EXPECT_EQ(missing.json[0].value("httpStatus").toInt(), 501) << missing.Describe(2000);
    EXPECT_EQ(missing.json[0].value("error").toString().toStdString(), "501 Not Implemented");
    EXPECT_TRUE(missing.json[0].value("lastModified").isNull()) << "an error page's date is not the file's";
}

} // namespace
