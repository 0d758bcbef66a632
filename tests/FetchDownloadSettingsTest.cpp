// What the program asks of each download beside its URL: a rate limit, an expected checksum and
// the server's name for the file, run as a user runs them against loopback servers.
#include "tests/support/FetchProgramTest.h"
#include "tests/support/TestHttpServer.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <atomic>

#include <gtest/gtest.h>

namespace {

using Brenvik::Test::FetchRun;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;

class FetchDownloadSettingsTest : public Brenvik::Test::FetchProgramTest {
protected:
    void WriteFile(const QString& path, const QByteArray& bytes) const
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    }

    static QByteArray Body(int size, char seed)
    {
        QByteArray body(size, '\0');
        for (int i = 0; i < size; ++i)
            body[i] = char(seed + i % 29);
        return body;
    }

    static QString Hex(const QByteArray& body, QCryptographicHash::Algorithm algorithm)
    {
        return QString::fromLatin1(QCryptographicHash::hash(body, algorithm).toHex());
    }
};

// The limit holds all downloads of the run together: their bytes cannot arrive faster than it
// allows, beyond the burst the limiter may give at the start. Only a lower bound on the time is
// asserted; how fast the machine is decides nothing.
TEST_F(FetchDownloadSettingsTest, LimitRateHoldsTheWholeRunToTheRate)
{
    TestHttpServer server;
    const QByteArray big = Body(400 * 1024, 'a');
    server.On("/big.bin", HttpResponse::Ok(big.toStdString()));
    const QByteArray part = Body(100 * 1024, 'p');
    QStringList four;
    for (int i = 0; i < 4; ++i) {
        const std::string path = "/part" + std::to_string(i) + ".bin";
        server.On(path, HttpResponse::Ok(part.toStdString()));
        four << server.Url(path);
    }

    constexpr qint64 kRate = 200 * 1024;
    // A quarter of a second's worth is the limiter's burst; twice that and a read buffer of slack.
    constexpr qint64 kBurst = kRate / 2 + 64 * 1024;
    struct Case {
        const char* what;
        QStringList arguments;
        QStringList files;
        qint64 bytes;
    };
    const Case cases[] = {
        {"--limit-rate 200k (curl, wget)", {"--limit-rate", "200k", server.Url("/big.bin")}, {"big.bin"}, big.size()},
        {"--limit-rate 0.1953125M", {"--limit-rate", "0.1953125M", server.Url("/big.bin")}, {"big.bin"}, big.size()},
        // Four at once share the one limit: each alone at 200k would be done four times as fast.
        {"shared by four downloads",
         QStringList({"--limit-rate", "204800", "--parallel", "4"}) + four,
         {"part0.bin", "part1.bin", "part2.bin", "part3.bin"},
         4 * part.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearOut();
        QElapsedTimer clock;
        clock.start();
        const FetchRun run = Fetch(QStringList({"--no-cache", "-q", "-P", Out()}) + c.arguments);
        const qint64 elapsedMs = clock.elapsed();
        ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
        EXPECT_EQ(Entries(Out()), c.files);
        for (const QString& file : c.files)
            EXPECT_TRUE(ReadAll(Out() + "/" + file) == (file == "big.bin" ? big : part)) << file.toStdString();
        const qint64 fastestMs = (c.bytes - kBurst) * 1000 / kRate;
        EXPECT_GE(elapsedMs, fastestMs) << c.bytes << " bytes in " << elapsedMs << " ms: faster than " << kRate
                                        << " B/s allows";
    }

    for (const char* wrong : {"fast", "-1k", "10x"}) {
        const FetchRun run = Fetch({"--limit-rate", wrong, server.Url("/big.bin")});
        EXPECT_EQ(run.exitCode, 2) << run.Describe(2000);
        EXPECT_TRUE(run.err.contains("--limit-rate wants bytes a second")) << run.Describe(2000);
    }
}

// A file that arrives whole with another digest fails its URL: no file is placed and none is kept
// to be continued; the others of the run are not touched.
TEST_F(FetchDownloadSettingsTest, ChecksumFailsTheUrlWhoseFileDiffers)
{
    TestHttpServer server;
    const QByteArray a = Body(70000, 'a');
    const QByteArray b = Body(50000, 'b');
    server.On("/a.bin", HttpResponse::Ok(a.toStdString(), {{"ETag", "\"a1\""}}));
    server.On("/b.bin", HttpResponse::Ok(b.toStdString()));
    server.On("/c.bin", HttpResponse::Ok("c"));
    const QString wrongSha256 = Hex(b, QCryptographicHash::Sha256);

    struct Case {
        const char* what;
        QStringList arguments;
        int exitCode;
    };
    const Case cases[] = {
        {"sha256", {"--checksum", "sha256=" + Hex(a, QCryptographicHash::Sha256)}, 0},
        {"SHA-256 in capitals", {"--checksum", "SHA-256=" + Hex(a, QCryptographicHash::Sha256).toUpper()}, 0},
        {"aria2c's --checksum=sha-256=HEX", {"--checksum=sha-256=" + Hex(a, QCryptographicHash::Sha256)}, 0},
        {"sha512", {"--checksum", "sha512=" + Hex(a, QCryptographicHash::Sha512)}, 0},
        {"sha1", {"--checksum", "sha1=" + Hex(a, QCryptographicHash::Sha1)}, 0},
        {"md5", {"--checksum", "md5=" + Hex(a, QCryptographicHash::Md5)}, 0},
        {"another file's sha256", {"--checksum", "sha256=" + wrongSha256}, 9},
        {"another file's md5", {"--checksum", "md5=" + Hex(b, QCryptographicHash::Md5)}, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearOut();
        const FetchRun run = Fetch(QStringList({"--no-cache", "--json", "-P", Out()}) + c.arguments +
                                   QStringList({server.Url("/a.bin")}));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.Describe(2000);
        ASSERT_EQ(run.json.size(), 1u) << run.Describe(2000);
        if (c.exitCode == 0) {
            EXPECT_EQ(Files(Out()), QStringList({"a.bin"}));
            EXPECT_TRUE(ReadAll(Out() + "/a.bin") == a);
            continue;
        }
        EXPECT_EQ(run.json.front()["status"].toString(), "checksum-error") << run.Describe(2000);
        const QJsonObject error = run.json.front()["error"].toObject();
        EXPECT_EQ(error["category"].toString(), "checksum-mismatch") << run.Describe(2000);
        const QString actual =
            c.arguments[1].startsWith("md5") ? Hex(a, QCryptographicHash::Md5) : Hex(a, QCryptographicHash::Sha256);
        const QString expected = c.arguments[1].section('=', 1).toLower();
        EXPECT_TRUE(error["message"].toString().contains(expected)) << run.Describe(2000);
        EXPECT_TRUE(error["message"].toString().contains(actual)) << run.Describe(2000);
        EXPECT_TRUE(run.err.contains("failed: checksum mismatch (")) << run.Describe(2000);
        EXPECT_EQ(Files(Out()), QStringList()) << "nothing placed, nothing kept to continue";
    }

    // With the cache, a mismatch leaves nothing for the next run to answer from.
    ClearOut();
    const FetchRun cachedWrong = Fetch(
        {"--cache-dir", Path("cache"), "-q", "-P", Out(), "--checksum", "sha256=" + wrongSha256, server.Url("/a.bin")});
    EXPECT_EQ(cachedWrong.exitCode, 9) << cachedWrong.Describe(2000);
    const FetchRun cachedRight = Fetch({"--cache-dir", Path("cache"), "--json", "-P", Out(), "--checksum",
                                        "sha256=" + Hex(a, QCryptographicHash::Sha256), server.Url("/a.bin")});
    ASSERT_EQ(cachedRight.exitCode, 0) << cachedRight.Describe(2000);
    ASSERT_EQ(cachedRight.json.size(), 1u);
    EXPECT_FALSE(cachedRight.json.front()["fromCache"].toBool()) << "the wrong file was cached";
    EXPECT_TRUE(ReadAll(Out() + "/a.bin") == a);

    // Continued from the bytes a broken run left: the digest covers them too. Every answer of the
    // broken run is cut short with a clean close (Qt may send a request again by itself); the
    // next run asks for the rest.
    const std::string etag = "\"r1\"";
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "continued, right digest" : "continued, wrong digest");
        ClearOut();
        TestHttpServer resuming;
        std::atomic<bool> cutting{true};
        resuming.On("/r.bin", [&](const Brenvik::Test::HttpRequest& request) {
            if (cutting) {
                HttpResponse cut = HttpResponse::Ok(a.toStdString(), {{"ETag", etag}});
                cut.end = HttpResponse::End::Close;
                cut.endAfterBytes = 30000;
                return cut;
            }
            return Brenvik::Test::RangeResponse(request, a.toStdString(), {{"ETag", etag}});
        });
        const FetchRun broken = Fetch({"--no-cache", "-q", "--retry", "0", "-P", Out(), resuming.Url("/r.bin")});
        ASSERT_EQ(broken.exitCode, 4) << broken.Describe(2000);
        cutting = false;
        const std::size_t before = resuming.Requests("/r.bin").size();
        const QString digest = "sha256=" + (right ? Hex(a, QCryptographicHash::Sha256) : wrongSha256);
        const FetchRun continued =
            Fetch({"--no-cache", "--json", "-P", Out(), "--checksum", digest, resuming.Url("/r.bin")});
        EXPECT_EQ(continued.exitCode, right ? 0 : 9) << continued.Describe(2000);
        const auto requests = resuming.Requests("/r.bin");
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requests[before].Header("Range"), "bytes=30000-") << "the second run continued the bytes";
        ASSERT_EQ(continued.json.size(), 1u);
        if (right) {
            EXPECT_EQ(continued.json.front()["resumedFrom"].toInt(), 30000) << continued.Describe(2000);
            EXPECT_TRUE(ReadAll(Out() + "/r.bin") == a);
        } else {
            EXPECT_EQ(continued.json.front()["status"].toString(), "checksum-error") << continued.Describe(2000);
            EXPECT_EQ(Files(Out()), QStringList()) << "nothing placed, nothing kept to continue";
        }
    }

    // Per line of an input file, after the URL; a line without one is not checked.
    ClearOut();
    WriteFile(Path("list.txt"),
              (server.Url("/a.bin") + "  sha256=" + Hex(a, QCryptographicHash::Sha256) + "\n" + server.Url("/b.bin") +
               "\tmd5=" + Hex(a, QCryptographicHash::Md5) + "\n" + server.Url("/c.bin") + "\n")
                  .toUtf8());
    const FetchRun listed = Fetch({"--no-cache", "--json", "-P", Out(), "-i", Path("list.txt")});
    EXPECT_EQ(listed.exitCode, 9) << "the one failure is a checksum's: " << listed.Describe(2000);
    EXPECT_EQ(Files(Out()), QStringList({"a.bin", "c.bin"})) << listed.Describe(2000);
    for (const QJsonObject& line : listed.json) {
        const bool isB = line["url"].toString().endsWith("/b.bin");
        EXPECT_EQ(line["status"].toString(), isB ? "checksum-error" : "ok") << listed.Describe(2000);
    }
    EXPECT_EQ(listed.json.size(), 3u);

    struct Refused {
        QStringList arguments;
        QByteArray list; // written to list.txt when not empty
        const char* says;
    };
    const Refused refused[] = {
        {{"--checksum", "sha256=" + wrongSha256, server.Url("/a.bin"), server.Url("/b.bin")}, {}, "one URL"},
        {{"--checksum", "sha256=abc", server.Url("/a.bin")}, {}, "64 hex digits"},
        {{"--checksum", "crc32=12345678", server.Url("/a.bin")}, {}, "unknown checksum algorithm"},
        {{"-i", Path("list.txt")},
         (server.Url("/a.bin") + " sha384=" + QString(96, 'a')).toUtf8(),
         "line 1: unknown checksum algorithm"},
        {{"-i", Path("list.txt")}, (server.Url("/a.bin") + " sha1=12\n").toUtf8(), "line 1: a sha1 checksum has 40"},
        {{"-i", Path("list.txt"), "--checksum", "sha256=" + wrongSha256},
         (server.Url("/a.bin") + " sha256=" + Hex(a, QCryptographicHash::Sha256)).toUtf8(),
         "differs"},
        {{"-i", Path("list.txt")},
         (server.Url("/a.bin") + " md5=" + Hex(a, QCryptographicHash::Md5) + "\n" + server.Url("/a.bin") +
          " md5=" + Hex(b, QCryptographicHash::Md5))
             .toUtf8(),
         "given twice with different checksums"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.says);
        if (!r.list.isEmpty())
            WriteFile(Path("list.txt"), r.list);
        const FetchRun run = Fetch(r.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.Describe(2000);
        EXPECT_TRUE(run.err.contains(r.says)) << run.Describe(2000);
    }
}

// -J names the file as the server does, through the same rules as any other name: no path, no
// leading dot, a taken name gets a number, -o still wins.
TEST_F(FetchDownloadSettingsTest, ContentDispositionNamesTheFileAsTheServerDoes)
{
    TestHttpServer server;
    const auto disposition = [&server](const std::string& path, const std::string& value) {
        server.On(path, HttpResponse::Ok("body of " + path, {{"Content-Disposition", value}}));
    };
    disposition("/cd.txt", "attachment; filename=\"real-name.txt\"");
    disposition("/utf8.txt", "attachment; filename=\"fallback.txt\"; filename*=UTF-8''na%C3%AFve%20file.txt");
    disposition("/escape.txt", "attachment; filename=\"../../.hidden/../evil.sh\"");
    server.On("/go", HttpResponse::Redirect(302, "/files/target.bin"));
    server.On("/files/target.bin", HttpResponse::Ok("body of /files/target.bin"));

    struct Case {
        const char* what;
        QStringList arguments;
        std::string path;
        QStringList files; // what the output directory holds after the run
        QString named;     // the one that holds the body
    };
    const Case cases[] = {
        {"-J (curl)", {"-J"}, "/cd.txt", {"real-name.txt"}, "real-name.txt"},
        {"--content-disposition (wget)", {"--content-disposition"}, "/cd.txt", {"real-name.txt"}, "real-name.txt"},
        {"without -J: the URL's name", {}, "/cd.txt", {"cd.txt"}, "cd.txt"},
        {"filename* before filename", {"-J"}, "/utf8.txt", {"naïve file.txt"}, "naïve file.txt"},
        {"a path in the name", {"-J"}, "/escape.txt", {"evil.sh"}, "evil.sh"},
        {"the redirection's target", {"-J"}, "/go", {"target.bin"}, "target.bin"},
        {"-o wins", {"-J", "-o", "mine.txt", "--output-dir", Out()}, "/cd.txt", {"mine.txt"}, "mine.txt"},
    };
    const std::string bodyPath = "/files/target.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearOut();
        const FetchRun run =
            Fetch(QStringList({"--no-cache", "-q", "-P", Out()}) + c.arguments + QStringList({server.Url(c.path)}));
        ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
        EXPECT_EQ(Files(Out()), c.files) << run.Describe(2000);
        EXPECT_TRUE(ReadAll(Out() + "/" + c.named) ==
                    QByteArray("body of ") + QByteArray::fromStdString(c.path == "/go" ? bodyPath : c.path))
            << ReadAll(Out() + "/" + c.named).toStdString();
        EXPECT_EQ(Files(Root() + "/home").filter("evil").size(), 0) << "nothing outside the output directory";
    }

    // A name that is taken gets a number, as any other name does.
    ClearOut();
    WriteFile(Out() + "/real-name.txt", "mine");
    const FetchRun taken = Fetch({"--no-cache", "-q", "-J", "-P", Out(), server.Url("/cd.txt")});
    ASSERT_EQ(taken.exitCode, 0) << taken.Describe(2000);
    EXPECT_EQ(Files(Out()), QStringList({"real-name (1).txt", "real-name.txt"}));
    EXPECT_TRUE(ReadAll(Out() + "/real-name.txt") == "mine");

    // A copy the cache answers for (a 304 names nothing) keeps the server's name.
    ClearOut();
    HttpResponse dated = HttpResponse::Ok("dated", {{"Content-Disposition", "attachment; filename=\"given.txt\""},
                                                    {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}});
    dated.notModifiedOnAnyIfModifiedSince = true;
    server.On("/dated.txt", dated);
    for (const bool fromCache : {false, true}) {
        const FetchRun run =
            Fetch({"--cache-dir", Path("cache"), "--json", "-J", "-P", Out(), server.Url("/dated.txt")});
        ASSERT_EQ(run.exitCode, 0) << run.Describe(2000);
        ASSERT_EQ(run.json.size(), 1u);
        EXPECT_EQ(run.json.front()["fromCache"].toBool(), fromCache) << run.Describe(2000);
        EXPECT_TRUE(run.json.front()["file"].toString().endsWith(fromCache ? "/given (1).txt" : "/given.txt"))
            << run.Describe(2000);
    }
}

} // namespace
