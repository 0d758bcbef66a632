#include "tests/support/FaultCase.h"

#include <QUrl>

#include <random>

namespace Brenvik::Test {
namespace {

using Outcome = FaultCase::Outcome;

constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

std::string Str(const QByteArray& bytes)
{
    return bytes.toStdString();
}

// A 256 KiB body in 16 KiB pieces, ended after `sent` bytes by a close or a reset.
FaultCase Cut(std::string name, HttpResponse::End end, bool contentLength, bool chunked, std::size_t sent)
{
    FaultCase c;
    c.name = std::move(name);
    const QByteArray body = Pattern(256 * 1024);
    c.path = "/cut/file.bin";
    c.serve = [=](TestHttpServer& server, const QString&) {
        HttpResponse response = HttpResponse::Ok(Str(body), {{"Last-Modified", kLastModified}});
        response.contentLength = contentLength;
        response.chunked = chunked;
        response.pieceSize = 16 * 1024;
        response.end = end;
        response.endAfterBytes = sent;
        server.On("/cut/file.bin", response);
    };
    // Without a length or chunks the end of the connection is the end of the body, however it ends
    // (Qt takes a reset there for a normal end too): the honest outcome is exactly what arrived.
    const bool delimitedByTheEnd = !contentLength && !chunked;
    c.outcome = delimitedByTheEnd ? Outcome::File : Outcome::NetworkFailure;
    if (delimitedByTheEnd)
        c.body = body.left(static_cast<int>(sent));
    return c;
}

FaultCase RedirectTo(std::string name, std::function<std::string(TestHttpServer&, const QString&)> target)
{
    FaultCase c;
    c.name = std::move(name);
    c.path = "/redirected.bin";
    c.serve = [target](TestHttpServer& server, const QString& secret) {
        server.On("/redirected.bin", HttpResponse::Redirect(302, target(server, secret)));
    };
    c.outcome = Outcome::NetworkFailure;
    c.redirected = true;
    return c;
}

// A file whose last path segment the server chooses, as sent on the wire (percent-encoded); it must
// arrive whole under a legal name in its own directory. With `viaRedirect` the segment is that of
// a redirection's target instead of the requested URL.
FaultCase Named(std::string name, const std::string& segment, bool viaRedirect)
{
    FaultCase c;
    c.name = std::move(name);
    c.body = Pattern(5000, 7);
    c.path = viaRedirect ? "/start.bin" : "/names/" + segment;
    c.redirected = viaRedirect;
    c.serve = [segment, viaRedirect, body = c.body](TestHttpServer& server, const QString&) {
        QUrl served = server.Url("/names/" + segment);
        if (viaRedirect) {
            served = QUrl(server.Url("/start.bin")).resolved(QUrl("/target/" + QString::fromStdString(segment)));
            server.On("/start.bin", HttpResponse::Redirect(302, "/target/" + segment));
        }
        // Route on the path exactly as it will arrive on the wire: dot segments resolved.
        server.On(served.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded).toStdString(),
                  HttpResponse::Ok(Str(body)));
    };
    return c;
}

std::string ThousandMultibyteCharacters()
{
    std::string s;
    for (int i = 0; i < 500; ++i)
        s += "%C3%A9"; // é
    return s + ".bin";
}

} // namespace

QByteArray Pattern(int size, unsigned seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937 random(seed);
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

std::vector<FaultCase> FaultCases()
{
    using End = HttpResponse::End;
    std::vector<FaultCase> cases = {
        // Bodies that end early.
        Cut("ResetWithLength", End::Reset, true, false, 100 * 1024),
        Cut("CloseWithLength", End::Close, true, false, 100 * 1024),
        Cut("ResetWithoutLength", End::Reset, false, false, 100 * 1024),
        Cut("CloseWithoutLength", End::Close, false, false, 100 * 1024),

        // Redirections that must not be followed to the end.
        RedirectTo("RedirectToALocalFile",
                   [](TestHttpServer&, const QString& secret) { return Str(QUrl::fromLocalFile(secret).toEncoded()); }),
        RedirectTo("RedirectToFtp",
                   [](TestHttpServer& server, const QString&) {
                       return "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/file.bin";
                   }),
        RedirectTo("RedirectToData",
                   [](TestHttpServer&, const QString&) { return std::string("data:text/plain,hello"); }),
        RedirectTo("RedirectToGopher",
                   [](TestHttpServer&, const QString&) { return std::string("gopher://127.0.0.1/x"); }),

        // Names a server chooses.
        Named("EncodedSlashes", "..%2F..%2Fescape.bin", false),
        Named("EncodedBackslashes", "..%5C..%5Cescape.bin", false),
        Named("DotDot", "%2E%2E", false),
        Named("Nul", "a%00b.bin", false),
        Named("ControlCharacters", "a%01%0A%1Fb.bin", false),
        Named("ReservedCharacters", "%3C%3E%3A%22%7C%3F%2A.bin", false),
        Named("BackslashColonStar", "a%5Cb%3A%2A.bin", false),
        Named("DeviceName", "con.txt", false),
        Named("TrailingDotsAndSpaces", "name.bin.%20.", false),
        Named("ThousandCharacters", std::string(1000, 'x') + ".bin", false),
        Named("ThousandMultibyteCharacters", ThousandMultibyteCharacters(), false),
        Named("RedirectEncodedSlashes", "..%2F..%2Fescape.bin", true),
        Named("RedirectEncodedSlashesAndNul", "..%2F..%2Fredirected%00.bin", true),
        Named("RedirectNul", "%00", true),
        Named("RedirectDeviceName", "LPT1", true),
        Named("RedirectThousandCharacters", std::string(1000, 'y'), true),
    };

    FaultCase loop;
    loop.name = "RedirectLoop";
    loop.path = "/loop/a";
    loop.serve = [](TestHttpServer& server, const QString&) {
        server.On("/loop/a", HttpResponse::Redirect(302, "/loop/b"));
        server.On("/loop/b", HttpResponse::Redirect(302, "/loop/a"));
    };
    loop.outcome = Outcome::NetworkFailure;
    loop.redirected = true;
    cases.push_back(loop);

    FaultCase overlong;
    overlong.name = "SixtyRedirects";
    overlong.path = "/long/0";
    overlong.serve = [](TestHttpServer& server, const QString&) {
        for (int i = 0; i < 60; ++i)
            server.On("/long/" + std::to_string(i), HttpResponse::Redirect(301, "/long/" + std::to_string(i + 1)));
        server.On("/long/60", HttpResponse::Ok("end of a long chain"));
    };
    overlong.outcome = Outcome::NetworkFailure;
    overlong.redirected = true;
    cases.push_back(overlong);

    FaultCase twenty;
    twenty.name = "TwentyRedirectsArriveUnderTheLastName";
    twenty.path = "/hop/0";
    twenty.body = Pattern(10000);
    twenty.fileName = "target.bin";
    twenty.redirected = true;
    twenty.serve = [body = twenty.body](TestHttpServer& server, const QString&) {
        for (int i = 0; i < 20; ++i)
            server.On("/hop/" + std::to_string(i), HttpResponse::Redirect(307, "/hop/" + std::to_string(i + 1)));
        server.On("/hop/20", HttpResponse::Redirect(302, "/final/target.bin"));
        server.On("/final/target.bin", HttpResponse::Ok(Str(body)));
    };
    cases.push_back(twenty);

    // A newer version that does not fit on the "disk".
    FaultCase diskFull;
    diskFull.name = "DiskFullKeepsTheCachedCopy";
    diskFull.path = "/big/file.bin";
    diskFull.serve = [](TestHttpServer& server, const QString&) {
        server.On("/big/file.bin",
                  HttpResponse::Ok(Str(Pattern(4 * 1024 * 1024, 4)), {{"Last-Modified", kLastModified}}));
    };
    diskFull.outcome = Outcome::FileFailure;
    diskFull.fileSizeLimit = 1024 * 1024;
    diskFull.cached = FaultCase::CachedCopy{Pattern(10000, 3), "Mon, 13 Nov 2023 10:00:00 GMT"};
    cases.push_back(diskFull);

    return cases;
}

std::vector<FaultCase> QtResendFaultCases()
{
    using End = HttpResponse::End;
    // At a chunk's end (96 KiB is six whole chunks) and inside a chunk announced whole.
    return {
        Cut("ChunkedResetBeforeLastChunk", End::Reset, false, true, 96 * 1024),
        Cut("ChunkedCloseBeforeLastChunk", End::Close, false, true, 96 * 1024),
        Cut("ChunkedResetInsideAChunk", End::Reset, false, true, 100 * 1024),
        Cut("ChunkedCloseInsideAChunk", End::Close, false, true, 100 * 1024),
    };
}

} // namespace Brenvik::Test
