// The program's naming, input, header, timestamp and trust options, run as a user runs them:
// the built brenvik-fetch against loopback servers.
#include "tests/support/FetchSandbox.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using Brenvik::Test::FetchRun;
using Brenvik::Test::FetchSandbox;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::NginxServer;
using Brenvik::Test::TestHttpServer;

// The same instant in two forms: the text goes out as a Last-Modified header and the number is
// compared with the placed file's modification time. Change one and the other must follow.
const char* const kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr qint64 kLastModifiedSeconds = 1445412480;

// The two certificate variables are unset because a value inherited from the machine running the
// tests could make a server trusted in the row that expects no trust. Rows that need them put them
// back through Fetch()'s extra environment.
FetchSandbox::Options Sandbox()
{
    FetchSandbox::Options options = FetchSandbox::Defaults();
    options.dirs = QStringList{"out", "tmp", "home", "xdg"};
    options.unset = QStringList{"SSL_CERT_FILE", "SSL_CERT_DIR"};
    return options;
}

// Runs the program as a child process in a sandbox created anew for each test, since gtest builds
// one fixture object per TEST_F. Fetch() covers runs that only need their result; a test that must
// act while the program is running calls Start() and Collect() itself.
class FetchOptionsTest : public ::testing::Test, protected FetchSandbox {
protected:
    FetchOptionsTest() : FetchSandbox(BRENVIK_FETCH_PATH, Sandbox()) {}

    // A fatal failure here makes gtest skip the test body, so no test runs in a sandbox that was
    // not created.
    void SetUp() override { ASSERT_TRUE(Create()); }

    // Runs the program once to its end and returns what Collect() gathered. The input is written
    // in full before output is collected, and extra carries the variables of this one run. The two
    // strings handed to Collect() are the markers that sanitizer reports contain.
    FetchRun Fetch(const QStringList& arguments, const QByteArray& input = {},
                   const QProcessEnvironment& extra = QProcessEnvironment()) const
    {
        QProcess process;
        if (!Start(process, arguments, extra))
            return FetchRun();
        process.write(input);
        // Closing the pipe gives the child an end of file even when input is empty. Without it a
        // run that reads standard input, such as -i -, would wait for more until the time limit.
        process.closeWriteChannel();
        return Collect(process, kWaitMs, {"Sanitizer", "runtime error:"});
    }

    // Makes a body whose byte at index i is seed + i % 23, so a lost, repeated or shifted block
    // shows up in a comparison. The period does not divide the usual block sizes: 4096 % 23 is 2,
    // so dropping one 4096-byte block moves the pattern by two. Bodies of different seeds differ
    // at every index.
    static QByteArray Body(int size, char seed)
    {
        QByteArray body(size, '\0');
        for (int i = 0; i < size; ++i)
            body[i] = char(seed + i % 23);
        return body;
    }
};

// Covers -O with a file name, with - for standard output, and the uses that are refused. Exit code
// 2 stands for a command line the program rejects, here and in the other tests.
TEST_F(FetchOptionsTest, OutputNamesTheFileOfOneUrl)
{
    TestHttpServer server;
    const QByteArray body = Body(300000, 'a');
    server.On("/a.bin", HttpResponse::Ok(body.toStdString(), {{"Last-Modified", kLastModified}}));
    server.On("/b.bin", HttpResponse::Ok("b"));
    server.On("/missing.bin", HttpResponse::Status(404, "no"));

    // -O FILE replaces a file of that name, as curl -o and wget -O do; the name is the user's.
    QFile old(Out() + "/mine.dat");
    // The write is checked by its byte count, and the close that follows flushes it, so the
    // program really finds an existing file to replace.
    ASSERT_TRUE(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
    old.close();
    const FetchRun named = Fetch({"--no-cache", "-O", Out() + "/mine.dat", server.Url("/a.bin")});
    ASSERT_EQ(named.exitCode, 0) << named.Describe(2000);
    // A single entry shows that the download is neither stored as a.bin nor placed under a
    // numbered name beside the old file.
    EXPECT_EQ(Entries(Out()), QStringList({"mine.dat"}));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300000-byte bodies on a
    // mismatch.
    EXPECT_TRUE(ReadAll(Out() + "/mine.dat") == body);
    EXPECT_EQ(QFileInfo(Out() + "/mine.dat").lastModified().toSecsSinceEpoch(), kLastModifiedSeconds)
        << "the server's Last-Modified";

    // -O -: the body on standard output, byte for byte; the progress on standard error; no file.
    const FetchRun piped = Fetch({"-O", "-", "-o", Out() + "/x", server.Url("/a.bin")});
    EXPECT_EQ(piped.exitCode, 2) << "one -o/-O only: " << piped.Describe(2000);
    // This run also fills the cache directory that the next run is given, so the two must stay in
    // this order and use the same --cache-dir.
    const FetchRun toStdout = Fetch({"--cache-dir", Path("cache"), "-O", "-", server.Url("/a.bin")});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.Describe(2000);
    EXPECT_TRUE(toStdout.out == body) << "stdout holds " << toStdout.out.size() << " bytes";
    EXPECT_TRUE(toStdout.err.contains("done -> standard output")) << toStdout.Describe(2000);
    EXPECT_EQ(Entries(Path("home")), QStringList()) << "nothing placed in the current directory";
    // Again, now answered from the cache: still the same bytes, still no file.
    const FetchRun cached = Fetch({"--cache-dir", Path("cache"), "-O", "-", server.Url("/a.bin")});
    ASSERT_EQ(cached.exitCode, 0) << cached.Describe(2000);
    EXPECT_TRUE(cached.out == body);
    EXPECT_EQ(Entries(Path("home")), QStringList());

    const FetchRun failed = Fetch({"--no-cache", "-O", "-", server.Url("/missing.bin")});
    EXPECT_NE(failed.exitCode, 0) << failed.Describe(2000);
    EXPECT_TRUE(failed.out.isEmpty()) << "a failure writes no body";

    struct Refused {
        QStringList arguments;
        const char* says;
    };
    // One name cannot serve two URLs, --json and the body would both claim standard output, and
    // Out() is an existing directory. The last field is text that must appear on standard error,
    // so a rejection for another reason does not pass.
    const Refused refused[] = {
        {{"-O", Out() + "/x", server.Url("/a.bin"), server.Url("/b.bin")}, "2 URLs"},
        {{"-O", "-", "--json", server.Url("/a.bin")}, "standard output"},
        {{"-O", Out(), server.Url("/a.bin")}, "is a directory"},
    };
    for (const Refused& r : refused) {
        const FetchRun run = Fetch(r.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.Describe(2000);
        EXPECT_TRUE(run.err.contains(r.says)) << run.Describe(2000);
    }
}

// Each spelling curl or wget users type, against the program's own: the same request reaches the
// server and the same file is left.
TEST_F(FetchOptionsTest, CurlAndWgetSpellingsGiveTheSameRequestAndFile)
{
    TestHttpServer server;
    server.On("/a.txt", HttpResponse::Ok("alpha"));
    server.On("/a%20b.txt", HttpResponse::Ok("spaced")); // the server sees the request target as sent
    // Rows that ask for /r.txt expect out/a.txt and a last request for /a.txt: the file is named
    // after the address the redirect leads to, not the one typed.
    server.On("/r.txt", HttpResponse::Redirect(302, "/a.txt"));
    // Needed for the row without a scheme, where the address is put together by hand because Url()
    // would supply one.
    const QString port = QString::number(server.Port());
    struct Case {
        const char* what;
        QStringList arguments;
        QString file;        // relative to the sandbox
        QByteArray body;
        std::string target;  // the request the server saw
        std::string agent;   // its User-Agent; empty: the program's own
    };
    // Arguments are complete except for --no-cache, which the loop puts in front so that an
    // earlier row's copy cannot answer for the server. Rows that differ only in spelling have the
    // same expected file, body and target.
    const Case cases[] = {
        {"-o FILE", {"-o", Path("out/mine.txt"), server.Url("/a.txt")}, "out/mine.txt", "alpha", "/a.txt", ""},
        {"-O FILE", {"-O", Path("out/mine.txt"), server.Url("/a.txt")}, "out/mine.txt", "alpha", "/a.txt", ""},
        {"--output FILE", {"--output", Path("out/mine.txt"), server.Url("/a.txt")}, "out/mine.txt", "alpha",
         "/a.txt", ""},
        {"-o NAME --output-dir DIR (curl)", {"--output-dir", Out(), "-o", "mine.txt", server.Url("/a.txt")},
         "out/mine.txt", "alpha", "/a.txt", ""},
        {"-P DIR (wget)", {"-P", Out(), server.Url("/a.txt")}, "out/a.txt", "alpha", "/a.txt", ""},
        {"--directory-prefix DIR", {"--directory-prefix", Out(), server.Url("/a.txt")}, "out/a.txt", "alpha",
         "/a.txt", ""},
        {"--output-dir DIR", {"--output-dir", Out(), server.Url("/a.txt")}, "out/a.txt", "alpha", "/a.txt", ""},
        {"-A (curl)", {"-A", "probe/1", "-P", Out(), server.Url("/a.txt")}, "out/a.txt", "alpha", "/a.txt",
         "probe/1"},
        {"-U (wget)", {"-U", "probe/1", "-P", Out(), server.Url("/a.txt")}, "out/a.txt", "alpha", "/a.txt",
         "probe/1"},
        {"--user-agent", {"--user-agent", "probe/1", "-P", Out(), server.Url("/a.txt")}, "out/a.txt", "alpha",
         "/a.txt", "probe/1"},
        {"-sL (curl)", {"-sL", "-P", Out(), server.Url("/r.txt")}, "out/a.txt", "alpha", "/a.txt", ""},
        {"--silent --location", {"--silent", "--location", "-P", Out(), server.Url("/r.txt")}, "out/a.txt", "alpha",
         "/a.txt", ""},
        {"-fsSL (curl)", {"-fsSL", "-P", Out(), server.Url("/r.txt")}, "out/a.txt", "alpha", "/a.txt", ""},
        {"no scheme", {"-P", Out(), "127.0.0.1:" + port + "/a.txt"}, "out/a.txt", "alpha", "/a.txt", ""},
        {"a space in the URL", {"-P", Out(), server.Url("/a b.txt")}, "out/a b.txt", "spaced", "/a%20b.txt", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A leftover a.txt would make the next -P row place its copy under a free name such as "a
        // (1).txt", and the exact listing below would fail.
        QDir(Out()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(Out()));
        const std::size_t before = server.RequestCount();
        const FetchRun run = Fetch(QStringList({"--no-cache"}) + c.arguments);
        ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
        EXPECT_TRUE(ReadAll(Path(c.file)) == c.body) << run.Describe(2000);
        EXPECT_EQ(Entries(Out()), QStringList({QFileInfo(c.file).fileName()}));
        const std::vector<Brenvik::Test::HttpRequest> requests = server.Requests();
        // Greater, not equal to one more: a redirect row makes two requests, /r.txt and then
        // /a.txt, and the last one is checked. The assertion also ensures that back() has an
        // element to return.
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requests.back().target, c.target);
        const std::string agent = requests.back().Header("User-Agent");
        // rfind with position 0 is a prefix test: it gives 0 on a match and npos otherwise. The
        // version after the slash is therefore left open.
        if (c.agent.empty())
            EXPECT_EQ(agent.rfind("brenvik-fetch/", 0), 0u) << agent;
        else
            EXPECT_EQ(agent, c.agent);
        // The silent rows are picked by the start of their label, so "-sL (curl)", "-fsSL (curl)"
        // and "--silent --location" are checked. A row relabelled to start differently would lose
        // this check without failing.
        if (QString(c.what).startsWith("-s") || QString(c.what).startsWith("-fs") ||
            QString(c.what).startsWith("--silent")) {
            EXPECT_TRUE(run.err.isEmpty()) << "silent as -q: " << run.Describe(2000);
        }
    }

    // -o naming a directory is the old habit; it points to -P instead of creating a file in it.
    const FetchRun directory = Fetch({"--no-cache", "-o", Out(), server.Url("/a.txt")});
    EXPECT_EQ(directory.exitCode, 2) << directory.Describe(2000);
    EXPECT_TRUE(directory.err.contains("is a directory; use -P")) << directory.Describe(2000);
    // The bracket of the IPv6 host is never closed, so the URL cannot be parsed. The message about
    // it must still leave out the password, which a plain echo of the argument would show.
    const FetchRun unusable = Fetch({"--no-cache", "-P", Out(), "http://user:hunter2@[::1/a"});
    EXPECT_EQ(unusable.exitCode, 2) << unusable.Describe(2000);
    EXPECT_EQ(unusable.err.count('\n'), 2) << "one line and the hint: " << unusable.Describe(2000);
    EXPECT_FALSE(unusable.err.contains("hunter2")) << unusable.Describe(2000);
}

// A proxy of the test's own: a loopback server that answers requests for absolute URLs, so that
// what reached it is on record. Qt never proxies a loopback host, so the origin has a name the
// proxy alone knows.
TEST_F(FetchOptionsTest, ProxyCarriesTheRequestsUnlessTheHostIsExempt)
{
    TestHttpServer proxy;
    // The .invalid top-level domain is reserved and does not resolve, so a request that bypasses
    // the proxy fails instead of reaching some real host. The full URL is registered as the target
    // because a client sends an absolute URL to an HTTP proxy.
    const std::string origin = "http://origin.invalid/p.txt";
    proxy.On(origin, HttpResponse::Ok("through the proxy"));
    const QString proxyAddress = "127.0.0.1:" + QString::number(proxy.Port());
    struct Case {
        const char* what;
        QStringList arguments;
        QProcessEnvironment environment;
        bool proxied;
    };
    QProcessEnvironment httpProxy;
    httpProxy.insert("http_proxy", "http://" + proxyAddress);
    // A copy with both variables set: http_proxy still names the proxy, and only the ".invalid"
    // suffix in no_proxy keeps origin.invalid away from it.
    QProcessEnvironment exempt = httpProxy;
    exempt.insert("no_proxy", "example.org,.invalid");
    QProcessEnvironment upperCase;
    upperCase.insert("HTTP_PROXY", "http://" + proxyAddress); // curl ignores it for http, and so do we
    // In the row where --noproxy meets no_proxy, the option's list replaces the variable's list.
    // It names only example.org, so origin.invalid is proxied again; if the lists were merged,
    // ".invalid" would still exempt it and the row would fail.
    const Case cases[] = {
        {"-x", {"-x", proxyAddress}, {}, true},
        {"--proxy with a scheme", {"--proxy", "http://" + proxyAddress}, {}, true},
        {"http_proxy", {}, httpProxy, true},
        {"--noproxy", {"-x", proxyAddress, "--noproxy", "origin.invalid"}, {}, false},
        {"--noproxy for a parent domain", {"-x", proxyAddress, "--noproxy", "invalid"}, {}, false},
        {"--noproxy '*'", {"-x", proxyAddress, "--noproxy", "*"}, {}, false},
        {"no_proxy", {}, exempt, false},
        {"--noproxy overrides no_proxy", {"--noproxy", "example.org"}, exempt, true},
        {"HTTP_PROXY", {}, upperCase, false},
        {"--proxy '' turns http_proxy off", {"--proxy", ""}, httpProxy, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This removes the directory itself and nothing here creates it again, so the proxied rows
        // also need -P to make a missing directory.
        QDir(Out()).removeRecursively();
        const std::size_t before = proxy.RequestCount();
        // With no retries a run makes one attempt, which allows the exact count of one proxied
        // request below and keeps the direct rows from repeating a lookup that cannot succeed.
        const FetchRun run = Fetch(QStringList({"--no-cache", "--retry", "0", "-P", Out()}) + c.arguments +
                                       QStringList({QString::fromStdString(origin)}),
                                   {}, c.environment);
        if (c.proxied) {
            ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
            EXPECT_TRUE(ReadAll(Out() + "/p.txt") == "through the proxy");
            ASSERT_EQ(proxy.RequestCount(), before + 1);
            EXPECT_EQ(proxy.Requests().back().target, origin);
        } else {
            // Straight to a host that does not exist.
            EXPECT_EQ(run.exitCode, 4) << run.Describe(2000);
            // The exit code alone would not tell a direct failure from a failure behind the proxy;
            // the unchanged count shows that the proxy was not contacted.
            EXPECT_EQ(proxy.RequestCount(), before);
        }
    }
    const FetchRun refused = Fetch({"-x", "ftp://" + proxyAddress, QString::fromStdString(origin)});
    EXPECT_EQ(refused.exitCode, 2) << refused.Describe(2000);
    EXPECT_TRUE(refused.err.contains("unsupported proxy scheme")) << refused.Describe(2000);
}

// -u and .netrc: the login goes to the host that asks for it, and to no other after a redirect.
TEST_F(FetchOptionsTest, LoginsGoToTheHostThatAsks)
{
    // Declared before the main server because the redirect below needs its URL. It answers 400 to
    // a request carrying a login, so a leak also makes the redirected download fail.
    TestHttpServer other;
    other.On("/elsewhere.txt", [](const Brenvik::Test::HttpRequest& request) {
        return request.HasHeader("Authorization") ? HttpResponse::Status(400, "leaked") : HttpResponse::Ok("other");
    });
    TestHttpServer server;
    // The password contains a space on purpose: it has to be quoted in the netrc file, and it
    // would turn into %20 if it passed through a URL.
    const std::string expected = "Basic " + QByteArray("alice:s3 cret").toBase64().toStdString();
    // Builds a handler for one guarded body. The inner lambda copies both strings, since body
    // refers to a temporary that is gone by the time a request arrives.
    const auto guarded = [expected](const std::string& body) {
        return [expected, body](const Brenvik::Test::HttpRequest& request) {
            if (request.Header("Authorization") == expected)
                return HttpResponse::Ok(body);
            HttpResponse ask = HttpResponse::Status(401, "who?");
            // The challenge is what invites a client to send Basic credentials. A wrong login gets
            // the same 401 again, which the program reports with exit code 6.
            ask.headers.push_back({"WWW-Authenticate", "Basic realm=\"test\""});
            return ask;
        };
    };
    server.On("/secret.txt", guarded("secret"));
    server.On("/away.txt", HttpResponse::Redirect(302, other.Url("/elsewhere.txt").toStdString()));

    QFile netrc(Path("netrc"));
    ASSERT_TRUE(netrc.open(QIODevice::WriteOnly));
    // The entry for another machine stands first, so a reader that took the first login without
    // matching the host would send bob and fail.
    netrc.write("machine example.org login bob password wrong\nmachine 127.0.0.1 login alice password \"s3 cret\"\n");
    netrc.close();
    QFile wrong(Path("netrc-wrong"));
    ASSERT_TRUE(wrong.open(QIODevice::WriteOnly));
    // A default entry matches any machine, so this file does offer a login for the server, just
    // one with the wrong password.
    wrong.write("default login alice password nope\n");
    wrong.close();
    QProcessEnvironment netrcVariable;
    netrcVariable.insert("NETRC", Path("netrc"));

    struct Case {
        const char* what;
        QStringList arguments;
        QProcessEnvironment environment;
        int exitCode;
    };
    // The row with both -u and a netrc file uses the wrong file on purpose: if the file won, the
    // run would end with 6 instead of 0.
    const Case cases[] = {
        {"-u", {"-u", "alice:s3 cret"}, {}, 0},
        {"--user", {"--user", "alice:s3 cret"}, {}, 0},
        {"--netrc-file", {"--netrc-file", Path("netrc")}, {}, 0},
        {"--netrc with NETRC", {"--netrc"}, netrcVariable, 0},
        {"-u wins over the file", {"-u", "alice:s3 cret", "--netrc-file", Path("netrc-wrong")}, {}, 0},
        {"a wrong password", {"--netrc-file", Path("netrc-wrong")}, {}, 6},
        {"no login", {}, {}, 6},
        // Standard input is a pipe here: nothing is asked, and the empty password is refused.
        {"-u without a password", {"-u", "alice"}, {}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, secret.txt from an earlier row could satisfy the content check of a later
        // one.
        QDir(Out()).removeRecursively();
        const FetchRun run = Fetch(QStringList({"--no-cache", "--retry", "0", "-P", Out()}) + c.arguments +
                                       QStringList({server.Url("/secret.txt")}),
                                   {}, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Describe(2000);
        if (c.exitCode == 0) {
            EXPECT_TRUE(ReadAll(Out() + "/secret.txt") == "secret");
        }
        // Checked on failing rows as well as successful ones, in both the plain and the
        // percent-encoded form, because an error message that quotes a URL or login could contain
        // either.
        EXPECT_FALSE(run.err.contains("s3 cret") || run.err.contains("s3%20cret")) << run.Describe(2000);
    }

    // Not after a redirect to another host: the other one sees no Authorization.
    const FetchRun away = Fetch({"--no-cache", "-P", Out(), "-u", "alice:s3 cret", server.Url("/away.txt")});
    EXPECT_EQ(away.exitCode, 0) << away.Describe(2000);
    EXPECT_TRUE(ReadAll(Out() + "/elsewhere.txt") == "other") << away.Describe(2000);
    // The content check above proves that the second server was reached, so this loop is not
    // passing over an empty list. It also covers any request made before the one that succeeded.
    for (const auto& request : other.Requests())
        EXPECT_FALSE(request.HasHeader("Authorization"));

    // A file named on the command line must be there.
    const FetchRun missing = Fetch({"--netrc-file", Path("no-such-netrc"), server.Url("/secret.txt")});
    EXPECT_EQ(missing.exitCode, 2) << missing.Describe(2000);
    EXPECT_TRUE(missing.err.contains("cannot read the netrc file")) << missing.Describe(2000);
}

// -O -: the body reaches standard output while it downloads, and a retry continues the stream
// instead of sending it again.
TEST_F(FetchOptionsTest, StandardOutputStreamsAsBytesArrive)
{
    TestHttpServer server;
    const QByteArray body = Body(400000, 'k');
    HttpResponse held = HttpResponse::Ok(body.toStdString());
    // The server sends 100000 of the 400000 bytes and then holds the connection open. With
    // resumeOnRelease it sends the rest after ReleaseStalls(), so this part tests streaming
    // without any retry.
    held.end = HttpResponse::End::Stall;
    held.endAfterBytes = 100000;
    held.resumeOnRelease = true;
    server.On("/held.bin", held);

    QProcess process;
    ASSERT_TRUE(Start(process, {"--no-cache", "-O", "-", server.Url("/held.bin")}));
    ASSERT_TRUE(server.WaitForHeld(1));
    QByteArray early;
    // No event loop runs here, so waitForReadyRead() is what moves data from the pipe into
    // QProcess. Chunks are appended because each read empties the buffer.
    Brenvik::Test::WaitFor([&] {
        process.waitForReadyRead(50);
        early += process.readAllStandardOutput();
        return !early.isEmpty();
    });
    ASSERT_FALSE(early.isEmpty()) << "no byte on standard output while the server holds the rest";
    // More than this cannot have been sent yet. The upper limit and the prefix check together show
    // that these are the real first bytes of the body.
    EXPECT_LE(early.size(), 100000);
    EXPECT_TRUE(body.startsWith(early));
    // Released only after early output was seen. Released sooner, a program that writes the whole
    // body at its end would look the same as one that streams.
    server.ReleaseStalls();
    const FetchRun run = Collect(process, kWaitMs, {"Sanitizer", "runtime error:"});
    ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
    // The early bytes were already taken out of the process's buffer, so Collect() returns only
    // what came after them and the two parts must be joined.
    EXPECT_TRUE(early + run.out == body) << "stdout holds " << (early + run.out).size() << " bytes";

    // A connection cut mid-body: the next attempt asks for the rest, and standard output gets each
    // byte once. Cut with a clean close once bytes are out: after a reset the client's kernel may
    // drop the bytes it had received, and the retry would rightly start at 0.
    // The server's answer to the retry says whether the stream can go on.
    const std::string etag = "\"v1\"";
    struct Case {
        const char* what;
        bool honourRanges; // false: the retry gets the whole file again
        QByteArray second; // the file the retry finds
        int exitCode;
        const char* says;
    };
    // Same length as the first body, and the retry's answer carries the same ETag, so neither of
    // these reveals the change. Only the content differs, 'q' against 'k' at index 0 and likewise
    // at later ones.
    const QByteArray changed = Body(400000, 'q');
    const Case cases[] = {
        {"continued with a range", true, body, 0, "done -> standard output"},
        {"sent whole again, unchanged", false, body, 0, "done -> standard output"},
        {"sent whole again, changed", false, changed, 4, "the file changed on the server after"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer flaky;
        // The increment returns the old value in one atomic step, so exactly one request sees 0
        // and gets the cut answer; later ones get the file the row describes.
        std::atomic<int> answered{0};
        flaky.On("/flaky.bin", [&](const Brenvik::Test::HttpRequest& request) {
            if (answered++ == 0) {
                // Held until the first bytes are out, then closed: the retry has bytes to continue.
                HttpResponse cut = HttpResponse::Ok(body.toStdString(), {{"ETag", etag}});
                // Unlike the held response above, resumeOnRelease is not set, so ReleaseStalls()
                // ends this connection after 150000 bytes instead of sending the rest.
                cut.end = HttpResponse::End::Stall;
                cut.endAfterBytes = 150000;
                return cut;
            }
            return Brenvik::Test::RangeResponse(request, c.second.toStdString(), {{"ETag", etag}}, c.honourRanges);
        });
        QProcess running;
        ASSERT_TRUE(Start(running, {"--no-cache", "-O", "-", flaky.Url("/flaky.bin")}));
        ASSERT_TRUE(flaky.WaitForHeld(1));
        QByteArray first;
        // Must succeed before the release: with nothing written yet, a retry could start from 0
        // and the case under test would not arise.
        ASSERT_TRUE(Brenvik::Test::WaitFor([&] {
            running.waitForReadyRead(50);
            first += running.readAllStandardOutput();
            return !first.isEmpty();
        }));
        flaky.ReleaseStalls();
        FetchRun streamed = Collect(running, kWaitMs, {"Sanitizer", "runtime error:"});
        // These bytes were read before Collect() ran; putting them back in front gives the
        // complete stream for the comparisons below.
        streamed.out.prepend(first);
        EXPECT_EQ(streamed.exitCode, c.exitCode) << streamed.Describe(2000);
        EXPECT_TRUE(streamed.err.contains(c.says)) << streamed.Describe(2000);
        const auto requests = flaky.Requests("/flaky.bin");
        // Also makes begin() + 1 below a valid position. The first request is left out of the
        // search because it cannot be a continuation.
        ASSERT_GE(requests.size(), 2u);
        // Qt may send the first request again by itself after the close, without a range; the
        // downloader's own retry asks for the rest.
        const bool continued = std::any_of(requests.begin() + 1, requests.end(), [](const auto& request) {
            // A header such as "bytes=150000-" counts, while "bytes=0-" asks for the whole file
            // and does not. The offset is left open because it depends on how much had arrived
            // before the close.
            return request.Header("Range").rfind("bytes=", 0) == 0 && request.Header("Range") != "bytes=0-";
        });
        EXPECT_TRUE(continued) << "no retry asked for the rest; requests: " << requests.size();
        if (c.exitCode == 0) {
            EXPECT_TRUE(streamed.out == body) << "stdout holds " << streamed.out.size() << " bytes";
        } else {
            // The first answer carried 150000 bytes, so a longer output would contain bytes of the
            // changed file. Ending with a shorter stream and an error is the expected result,
            // since bytes already written cannot be taken back.
            EXPECT_LE(streamed.out.size(), 150000) << "nothing of the other version after the first bytes";
            EXPECT_TRUE(body.startsWith(streamed.out));
        }
    }
}

// Feeds one list through a file and through standard input, combined with a URL on the command
// line, then checks how unreadable, invalid and empty lists are refused.
TEST_F(FetchOptionsTest, InputFileAndStandardInputAddUrls)
{
    TestHttpServer server;
    for (const char* name : {"/1.txt", "/2.txt", "/3.txt"})
        server.On(name, HttpResponse::Ok(name));
    // The list mixes a comment, an empty line, a line of blanks, an indented comment, a URL with
    // blanks around it and a CRLF ending, and a last URL without a line end. That last one is also
    // given on the command line by both rows.
    const QByteArray list = "# a comment\n\n   \n" + server.Url("/2.txt").toUtf8() + "\n  # indented comment\n  " +
                            server.Url("/3.txt").toUtf8() + "  \r\n" + server.Url("/1.txt").toUtf8();
    QFile file(Path("urls.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(list) == list.size());
    file.close();

    struct Case {
        const char* what;
        QStringList arguments;
        QByteArray input;
    };
    const Case cases[] = {
        {"a file", {"-i", Path("urls.txt"), server.Url("/1.txt")}, {}},
        {"standard input", {"--input-file", "-", server.Url("/1.txt")}, list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(Out()).removeRecursively();
        const FetchRun run = Fetch(QStringList({"--no-cache", "-q", "-P", Out()}) + c.arguments, c.input);
        ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
        // If the repeated URL were downloaded twice, a numbered copy of 1.txt would appear as a
        // fourth entry.
        EXPECT_EQ(Entries(Out()), QStringList({"1.txt", "2.txt", "3.txt"})) << "a URL given twice is fetched once";
    }

    QFile bad(Path("bad.txt"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly) && bad.write("# ok\nftp://127.0.0.1/x\n") > 0);
    bad.close();
    // The last row passes an existing directory as the input file, which must be refused like a
    // file that is absent.
    const std::pair<QStringList, const char*> refused[] = {
        {{"-i", Path("bad.txt")}, "line 2: unsupported scheme"},
        {{"-i", Path("none.txt")}, "cannot read the input file"},
        {{"-i", Path("tmp")}, "cannot read the input file"},
    };
    for (const auto& [arguments, says] : refused) {
        const FetchRun run = Fetch(arguments);
        EXPECT_EQ(run.exitCode, 2) << run.Describe(2000);
        EXPECT_TRUE(run.err.contains(says)) << run.Describe(2000);
    }
    // A list that holds only comments is readable but yields no URL, so the run ends like one
    // started without arguments to fetch.
    const FetchRun empty = Fetch({"-i", "-"}, "# nothing\n");
    EXPECT_EQ(empty.exitCode, 2) << empty.Describe(2000);
    EXPECT_TRUE(empty.err.contains("no URL given")) << empty.Describe(2000);
}

// Checks that headers given with -H arrive on both GET and HEAD requests, and that unsuitable ones
// are refused before anything is sent.
TEST_F(FetchOptionsTest, HeadersReachTheServerOnDownloadsAndHead)
{
    TestHttpServer server;
    server.On("/h.txt", HttpResponse::Ok("h", {{"Last-Modified", kLastModified}}));
    struct Case {
        const char* what;
        QStringList arguments;
        const char* method;
        const char* agent;
    };
    const Case cases[] = {
        {"download", {"-H", "X-Token: secret one", "-H", "Accept: text/plain"}, "GET", "brenvik-fetch/"},
        {"head", {"--head", "-H", "X-Token: secret one", "-H", "Accept: text/plain"}, "HEAD", "brenvik-fetch/"},
        {"head with --user-agent",
         {"--head", "--user-agent", "probe/2", "-H", "X-Token: secret one", "-H", "Accept: text/plain"},
         "HEAD",
         "probe/2"},
        {"User-Agent through -H",
         {"-H", "user-agent: probe/3", "-H", "X-Token: secret one", "-H", "Accept: text/plain"},
         "GET",
         "probe/3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = server.Requests().size();
        // The output directory is not cleared between rows, so --overwrite lets a later download
        // replace the h.txt an earlier one left.
        const FetchRun run = Fetch(QStringList({"--no-cache", "--overwrite", "-q", "-P", Out()}) + c.arguments +
                                   QStringList({server.Url("/h.txt")}));
        ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
        const auto requests = server.Requests();
        // Exactly one request: a --head row that also fetched the body, or a download that asked
        // with HEAD first, would fail here.
        ASSERT_EQ(requests.size(), before + 1);
        const auto& request = requests.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.Header("X-Token"), "secret one");
        EXPECT_EQ(request.Header("Accept"), "text/plain");
        EXPECT_EQ(request.Header("User-Agent").rfind(c.agent, 0), 0u) << request.Header("User-Agent");
    }

    // Range and If-Modified-Since are headers the program sends itself, to continue a cut download
    // and to ask whether a file is current, so a user's value would interfere. The later entries
    // are malformed; the last one would turn into two header lines.
    for (const char* header : {"Range: bytes=0-1", "If-Modified-Since: x", "If-None-Match: \"e\"",
                               "Accept-Encoding: gzip", "no colon", ": empty name", "X-A: a\nB: b"}) {
        SCOPED_TRACE(header);
        const size_t before = server.Requests().size();
        const FetchRun run = Fetch({"--no-cache", "-P", Out(), "-H", header, server.Url("/h.txt")});
        EXPECT_EQ(run.exitCode, 2) << run.Describe(2000);
        EXPECT_EQ(server.Requests().size(), before) << "nothing is sent";
    }
    // Either way of setting the agent works alone, as the rows above show; given together they
    // contradict each other and the run is refused.
    const FetchRun both = Fetch({"-H", "User-Agent: a", "--user-agent", "b", server.Url("/h.txt")});
    EXPECT_EQ(both.exitCode, 2) << both.Describe(2000);
}

// nginx answers If-Modified-Since itself, so a current file really meets a 304.
TEST_F(FetchOptionsTest, TimestampingKeepsACurrentFileAndEveryFileGetsTheServersTime)
{
    BRENVIK_REQUIRE_NGINX();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString served = root.path() + "/t.txt";
    // Writes the served file and sets its modification time, from which nginx derives
    // Last-Modified. An ASSERT in here returns from the lambda only, not from the test.
    auto serve = [&](const QByteArray& content, qint64 mtime) {
        QFile file(served);
        // The flush must come before the time is set: data still buffered would be written at
        // close and move the modification time to now.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush());
        ASSERT_TRUE(file.setFileTime(QDateTime::fromSecsSinceEpoch(mtime, Qt::UTC), QFileDevice::FileModificationTime));
    };
    serve("first version", kLastModifiedSeconds);
    NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();
    // -N has to stay first, because a later step drops it with mid(1) to run the same command
    // without it.
    const QStringList base = {"-N", "--cache-dir", Path("cache"), "-P", Out(), nginx.Url("/t.txt")};
    const QString placed = Out() + "/t.txt";

    const FetchRun first = Fetch(base);
    ASSERT_EQ(first.exitCode, 0) << first.Describe(2000);
    EXPECT_EQ(QFileInfo(placed).lastModified().toSecsSinceEpoch(), kLastModifiedSeconds);

    struct stat before {};
    ASSERT_EQ(::stat(placed.toLocal8Bit().constData(), &before), 0);
    // Remembers the length of the access log so that mid(logged) below yields only the lines of
    // the next run.
    const int logged = nginx.AccessLog().size();
    const FetchRun again = Fetch(QStringList({"--json"}) + base);
    ASSERT_EQ(again.exitCode, 0) << again.Describe(2000);
    EXPECT_TRUE(again.out.contains("\"fromCache\":true")) << again.Describe(2000);
    EXPECT_TRUE(again.out.contains(QString("\"file\":\"%1\"").arg(placed).toUtf8())) << again.Describe(2000);
    // "first version" is 13 bytes long, hence 13 B. The line goes to standard error, while --json
    // has standard output to itself.
    EXPECT_TRUE(again.err.contains(("t.txt  13 B  not modified, kept " + placed + "\n").toUtf8())) << again.Describe(2000);
    EXPECT_EQ(Entries(Out()), QStringList({"t.txt"})) << "no second copy";
    struct stat after {};
    ASSERT_EQ(::stat(placed.toLocal8Bit().constData(), &after), 0);
    // Replacing the file by a renamed copy would change the inode. Rewriting it in place, or only
    // setting its times again, would change the ctime, which a program cannot set back as it can
    // the modification time.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file is untouched";
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    const QStringList log = nginx.AccessLog().mid(logged);
    ASSERT_EQ(log.size(), 1) << log.join('\n').toStdString();
    EXPECT_TRUE(log[0].contains("GET /t.txt 304")) << log[0].toStdString();

    // Without -N the copy is placed again, under a free name, and keeps the server's time too.
    const FetchRun plain = Fetch(base.mid(1));
    ASSERT_EQ(plain.exitCode, 0) << plain.Describe(2000);
    EXPECT_EQ(Entries(Out()), QStringList({"t (1).txt", "t.txt"}));
    EXPECT_EQ(QFileInfo(Out() + "/t (1).txt").lastModified().toSecsSinceEpoch(), kLastModifiedSeconds);

    // A changed file on the server: -N replaces its one file in place, with the new time.
    serve("second version", kLastModifiedSeconds + 3600);
    const FetchRun changed = Fetch(base);
    ASSERT_EQ(changed.exitCode, 0) << changed.Describe(2000);
    EXPECT_EQ(ReadAll(placed), QByteArray("second version"));
    EXPECT_EQ(QFileInfo(placed).lastModified().toSecsSinceEpoch(), kLastModifiedSeconds + 3600);
    EXPECT_EQ(Entries(Out()), QStringList({"t (1).txt", "t.txt"})) << "no numbered copy under -N";
}

// Fetches over TLS from a server whose certificate comes from a test authority, first without
// naming that authority and then by the three ways of adding it.
TEST_F(FetchOptionsTest, TrustsACertificateAuthorityOnlyWhenTold)
{
    BRENVIK_REQUIRE_NGINX_TLS();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile file(root.path() + "/s.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("secure") == 6);
    file.close();
    NginxServer::Options options;
    options.tls = true;
    NginxServer nginx(root.path(), options);
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();
    const QString ca = nginx.CaCertificateFile();
    QProcessEnvironment certFile;
    certFile.insert("SSL_CERT_FILE", ca);
    QProcessEnvironment certDir;
    // The variable holds a list of directories separated by colons. The first one does not exist
    // and must be passed over for the authority's directory to be used.
    certDir.insert("SSL_CERT_DIR", Path("nothing-here") + ":" + QFileInfo(ca).absolutePath());

    struct Case {
        const char* what;
        QStringList arguments;
        QProcessEnvironment environment;
        bool trusted;
    };
    // The first row shows that the authority is not trusted beforehand; without it the other rows
    // would prove nothing about the option and the variables.
    const Case cases[] = {
        {"no trust", {}, {}, false},
        {"--ca-certificate", {"--ca-certificate", ca}, {}, true},
        {"SSL_CERT_FILE", {}, certFile, true},
        {"SSL_CERT_DIR", {}, certDir, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy left by a trusted row would break the check that a refused connection leaves no
        // file, so the result does not depend on the order of the rows.
        QDir(Out()).removeRecursively();
        const FetchRun run =
            Fetch(QStringList({"--no-cache", "-P", Out()}) + c.arguments + QStringList({nginx.HttpsUrl("/s.txt")}), {},
                  c.environment);
        if (c.trusted) {
            ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
            EXPECT_EQ(ReadAll(Out() + "/s.txt"), QByteArray("secure"));
        } else {
            EXPECT_EQ(run.exitCode, 5) << "a TLS failure: " << run.Describe(2000);
            EXPECT_TRUE(run.err.contains("failed:")) << run.Describe(2000);
            EXPECT_FALSE(QFileInfo::exists(Out() + "/s.txt"));
        }
    }
    // The self-signed server stays untrusted whatever authority is added.
    const FetchRun untrusted =
        Fetch({"--no-cache", "-P", Out(), "--ca-certificate", ca, nginx.UntrustedHttpsUrl("/s.txt")});
    EXPECT_EQ(untrusted.exitCode, 5) << untrusted.Describe(2000);

    // The served text file is readable but holds only the word "secure". It is refused as a bad
    // argument with 2, not reported as a TLS failure with 5.
    const FetchRun notPem = Fetch({"--ca-certificate", root.path() + "/s.txt", nginx.HttpsUrl("/s.txt")});
    EXPECT_EQ(notPem.exitCode, 2) << notPem.Describe(2000);
    EXPECT_TRUE(notPem.err.contains("no PEM certificate")) << notPem.Describe(2000);
}

// Every option of --help is in the manual page and in the completion, so neither falls behind.
TEST_F(FetchOptionsTest, ManualPageAndCompletionListEveryOption)
{
    const FetchRun help = Fetch({"--help"});
    ASSERT_EQ(help.exitCode, 0) << help.Describe(2000);
    QSet<QString> options;
    // An option counts only at the start or after a blank or comma, so a hyphen inside a word is
    // not taken for one. In "-O, --output FILE" it finds -O and --output and passes over FILE.
    const QRegularExpression option("(?:^|[ ,])(--?[A-Za-z][A-Za-z-]*)");
    for (const QString& line : QString::fromUtf8(help.out).split('\n')) {
        if (!line.startsWith("  -"))
            continue;
        // Keeps the text before the first double blank, which is the column of names, so an option
        // mentioned in a description is not collected. Trimming comes first, as the leading indent
        // would otherwise make this section empty.
        const QString names = line.trimmed().section("  ", 0, 0);
        auto it = option.globalMatch(names);
        while (it.hasNext())
            options << it.next().captured(1);
    }
    // Guards the loop below: if the layout of the help changed and nothing was collected, that
    // loop would check nothing and still pass.
    for (const char* expected : {"-h", "--help", "-V", "--version", "-O", "--output", "-i", "--input-file", "-H",
                                 "--header", "-N", "--timestamping", "--ca-certificate"})
        EXPECT_TRUE(options.contains(expected)) << expected << " in --help";

    const QString manual = QString::fromUtf8(ReadAll(BRENVIK_FETCH_MANUAL));
    const QString completion = QString::fromUtf8(ReadAll(BRENVIK_FETCH_COMPLETION));
    for (const QString& name : options) {
        QString troff = name;
        // Manual pages write an option's hyphen as \-, so --output is searched for as \-\-output,
        // on a line that begins with one of the bold macros.
        troff.replace("-", "\\-");
        EXPECT_TRUE(manual.contains(QRegularExpression("\\.(B|BR|BI) .*" + QRegularExpression::escape(troff) + "\\b")))
            << name.toStdString() << " in the manual page";
        // A delimiter is required on both sides, so --output-dir in the completion does not count
        // as --output: the character after the name would be a hyphen.
        EXPECT_TRUE(completion.contains(QRegularExpression("[' ]" + QRegularExpression::escape(name) + "[ '\\n|)]")))
            << name.toStdString() << " in the completion";
    }
    const FetchRun version = Fetch({"-V"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.startsWith("brenvik-fetch ")) << version.Describe(2000);
}

} // namespace
