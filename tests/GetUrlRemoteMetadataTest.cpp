// The metadata query against the loopback server: which answer's headers reach the record, which
// redirections are followed and where to, and how time-outs bound each request.
#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "DownloadManager/Engine/RedirectTarget.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>

namespace Brenvik::Test {
namespace {

using Util::GetUrlRemoteMetadata;
using Util::UrlRemoteMetadata;
using namespace std::chrono_literals;

constexpr int kTimeoutMs = 10000; // per hop, for cases that are not about time-outs
const char* const kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
// The same moment as the header text above, built from numbers, so the parsed date is not checked
// against the result of another parse.
const QDateTime kLastModifiedTime(QDate(2015, 10, 21), QTime(7, 28), Qt::UTC);

// The body's length is the size the query should report, so the tests give their files different
// lengths to tell which answer was read.
HttpResponse File(std::size_t size)
{
    return HttpResponse::Ok(std::string(size, 'x'), {{"Last-Modified", kLastModified}});
}

// Works on its own copy, so shared answers such as kNotFound stay as they are. The header is
// appended, and one of the same name would not be replaced.
HttpResponse WithHeader(HttpResponse response, const std::string& name, const std::string& value)
{
    response.headers.emplace_back(name, value);
    return response;
}

// A chunked answer carries no Content-Length, so the query has no size to report, whatever the
// length of the body.
HttpResponse Chunked(HttpResponse response)
{
    response.chunked = true;
    return response;
}

HttpResponse NoLength(HttpResponse response)
{
    response.contentLength = false;
    return response;
}

// In Location values, "{base}" stands for "http://127.0.0.1:<port>" and "{authority}" for
// "127.0.0.1:<port>" of the test's server.
struct QueryCase {
    // Doubles as the test's name suffix, so it has to be unique within its suite and made of
    // letters, digits and underscores.
    const char* name;
    // Paths and the answers given there. A path that is not listed gets the server's own answer
    // for unknown paths, which the NotFound case relies on.
    std::vector<std::pair<std::string, HttpResponse>> routes;
    std::string start;
    // How many redirections may be followed, not how many requests may be made: the first request
    // is not counted.
    int maxRedirects;
    // 0 together with hasLastModified false describes the empty record, the result of every query
    // that ends without a usable answer.
    qint64 size;
    bool hasLastModified;
    std::vector<std::string> requested; // request targets, in order
};

// Lets gtest name the case in its messages instead of dumping the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const QueryCase& c)
{
    return out << c.name;
}

std::string Expand(std::string text, quint16 port)
{
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{base}", "http://" + authority},
                                     std::pair<std::string, std::string>{"{authority}", authority}}) {
        // The search goes on behind the inserted text, so a replacement is not scanned again and
        // the loop always ends.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

class GetUrlRemoteMetadataQueryTest : public testing::TestWithParam<QueryCase> {
protected:
    TestHttpServer m_server;
};

TEST_P(GetUrlRemoteMetadataQueryTest, ReadsTheHeadersOfTheAnswerItEndsOn)
{
    const QueryCase& c = GetParam();
    // Taken by value, because the parameter is const and the placeholders are replaced in the
    // copy.
    for (auto [path, response] : c.routes) {
        // All headers pass through Expand; those without a placeholder come out unchanged.
        for (auto& header : response.headers)
            header.second = Expand(header.second, m_server.Port());
        m_server.On(path, response);
    }

    const UrlRemoteMetadata record = GetUrlRemoteMetadata(m_server.Url(c.start), kTimeoutMs, c.maxRedirects);

    EXPECT_EQ(record.size, c.size);
    if (c.hasLastModified)
        EXPECT_EQ(record.lastModified, kLastModifiedTime) << record.lastModified.toString().toStdString();
    else
        EXPECT_FALSE(record.lastModified.isValid()) << record.lastModified.toString().toStdString();

    // The list of requests shows what the record alone cannot: a refused target must not even have
    // been asked, and a followed one must have been asked in the right order.
    std::vector<std::string> requested;
    for (const HttpRequest& request : m_server.Requests()) {
        requested.push_back(request.target);
        // Holds for the redirected hops as well as for the first request: HEAD spares the transfer
        // of the body.
        EXPECT_EQ(request.method, "HEAD") << request.path;
        // A conditional request could be answered with 304, which would not describe the file the
        // way a full answer does.
        EXPECT_FALSE(request.HasHeader("If-Modified-Since")) << request.path;
        // Asks for the file as stored; with compression allowed, the length could be that of an
        // encoded form.
        EXPECT_EQ(request.Header("Accept-Encoding"), "identity") << request.path;
    }
    EXPECT_EQ(requested, c.requested);
}

const HttpResponse kFile = File(1234);
const HttpResponse kNotFound = HttpResponse::Status(404, "missing");
// The size wanted is the file's as stored, so an encoded answer's own length is the one to report.
const HttpResponse kGzipped =
    WithHeader(HttpResponse::Gzipped(std::string(100000, 'z')), "Last-Modified", kLastModified);
// Read from the compressed body instead of being written down, since it depends on the compressor.
// It has to be defined after kGzipped, because objects at namespace scope are initialized in the
// order of their definitions.
const qint64 kGzippedSize = static_cast<qint64>(kGzipped.body.size());

// The two values are independent on a good answer: the chunked one has no size but still gives its
// date. An error status empties the whole record even if both headers are there, so the 500 with
// body "oops" must give 0 and not 4.
INSTANTIATE_TEST_SUITE_P(
    Answers, GetUrlRemoteMetadataQueryTest,
    testing::Values(QueryCase{"BothHeaders", {{"/f", kFile}}, "/f", 5, 1234, true, {"/f"}},
                    QueryCase{"QueryIsSent", {{"/f", kFile}}, "/f?v=2", 5, 1234, true, {"/f?v=2"}},
                    QueryCase{"GzipEncodedKeepsItsLength", {{"/z", kGzipped}}, "/z", 5, kGzippedSize, true, {"/z"}},
                    QueryCase{"ChunkedHasNoSize", {{"/c", Chunked(File(50))}}, "/c", 5, 0, true, {"/c"}},
                    QueryCase{"NeitherHeader", {{"/n", NoLength(HttpResponse::Ok("abc"))}}, "/n", 5, 0, false, {"/n"}},
                    QueryCase{"NotFound", {}, "/missing", 5, 0, false, {"/missing"}},
                    QueryCase{"ServerErrorWithHeaders",
                              {{"/e", WithHeader(HttpResponse::Status(500, "oops"), "Last-Modified", kLastModified)}},
                              "/e",
                              5,
                              0,
                              false,
                              {"/e"}},
                    QueryCase{"ForbiddenWithHeaders",
                              {{"/e", WithHeader(HttpResponse::Status(403, "no"), "Last-Modified", kLastModified)}},
                              "/e",
                              5,
                              0,
                              false,
                              {"/e"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A limit of 2 allows /r1, /r2 and /f, three requests. With a limit of 1 the query stops after
// /r2, whose answer still points elsewhere, and the record stays empty. LocationOn200AtTheLimit
// shows the same for a status of 200: its own 7 bytes must not be reported. A negative limit acts
// like 0. The loop with a limit of 3 ends after four requests. An invalid or empty Location is no
// redirection, so there the 7 bytes are the right result.
INSTANTIATE_TEST_SUITE_P(
    Redirections, GetUrlRemoteMetadataQueryTest,
    testing::Values(
        QueryCase{"TwoWithLimitTwo",
                  {{"/r1", HttpResponse::Redirect(302, "{base}/r2")},
                   {"/r2", HttpResponse::Redirect(301, "{base}/f")},
                   {"/f", kFile}},
                  "/r1",
                  2,
                  1234,
                  true,
                  {"/r1", "/r2", "/f"}},
        QueryCase{"TwoWithLimitOne",
                  {{"/r1", HttpResponse::Redirect(302, "{base}/r2")},
                   {"/r2", HttpResponse::Redirect(301, "{base}/f")},
                   {"/f", kFile}},
                  "/r1",
                  1,
                  0,
                  false,
                  {"/r1", "/r2"}},
        QueryCase{
            "LimitZero", {{"/r", HttpResponse::Redirect(302, "{base}/f")}, {"/f", kFile}}, "/r", 0, 0, false, {"/r"}},
        QueryCase{"LimitNegative",
                  {{"/r", HttpResponse::Redirect(302, "{base}/f")}, {"/f", kFile}},
                  "/r",
                  -1,
                  0,
                  false,
                  {"/r"}},
        QueryCase{"LimitZeroWithoutRedirection", {{"/f", kFile}}, "/f", 0, 1234, true, {"/f"}},
        // The answer carrying the Location is never read, whatever its status.
        QueryCase{"LocationOn200",
                  {{"/s", WithHeader(File(7), "Location", "{base}/f")}, {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        QueryCase{"LocationOn404",
                  {{"/s", WithHeader(kNotFound, "Location", "{base}/f")}, {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        QueryCase{"LocationOn503",
                  {{"/s", WithHeader(HttpResponse::Status(503), "Location", "{base}/f")}, {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        QueryCase{"LocationOn200AtTheLimit",
                  {{"/s", WithHeader(File(7), "Location", "{base}/f")}, {"/f", kFile}},
                  "/s",
                  0,
                  0,
                  false,
                  {"/s"}},
        QueryCase{"NameLowerCase",
                  {{"/s", HttpResponse::Ok("", {{"location", "{base}/f"}})}, {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        QueryCase{"NameUpperCase",
                  {{"/s", HttpResponse::Ok("", {{"LOCATION", "{base}/f"}})}, {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        QueryCase{"NameMixedCase",
                  {{"/s", HttpResponse::Ok("", {{"lOcAtIoN", "{base}/f"}})}, {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        // Qt keeps only the last Location of an answer, so the last one is what can be followed.
        QueryCase{"TwoLocationHeaders",
                  {{"/s", HttpResponse::Ok("", {{"Location", "{base}/first"}, {"location", "{base}/f"}})},
                   {"/first", File(1)},
                   {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        // Not a URL at all: no redirection, and this answer is the one read.
        QueryCase{"InvalidLocation",
                  {{"/s", WithHeader(File(7), "Location", "http://[not-an-address")}},
                  "/s",
                  5,
                  7,
                  true,
                  {"/s"}},
        QueryCase{"EmptyLocation", {{"/s", WithHeader(File(7), "Location", "")}}, "/s", 5, 7, true, {"/s"}},
        QueryCase{"Loop",
                  {{"/a", HttpResponse::Redirect(302, "{base}/b")}, {"/b", HttpResponse::Redirect(302, "{base}/a")}},
                  "/a",
                  3,
                  0,
                  false,
                  {"/a", "/b", "/a", "/b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Relative targets are resolved against the request that received them.
INSTANTIATE_TEST_SUITE_P(
    RelativeTargets, GetUrlRemoteMetadataQueryTest,
    testing::Values(
        QueryCase{"AbsolutePath",
                  {{"/dir/page", HttpResponse::Redirect(302, "/f")}, {"/f", kFile}},
                  "/dir/page",
                  5,
                  1234,
                  true,
                  {"/dir/page", "/f"}},
        QueryCase{"SameDirectory",
                  {{"/dir/page", HttpResponse::Redirect(302, "g")}, {"/dir/g", kFile}},
                  "/dir/page",
                  5,
                  1234,
                  true,
                  {"/dir/page", "/dir/g"}},
        QueryCase{"ParentDirectory",
                  {{"/a/b/page", HttpResponse::Redirect(302, "../f")}, {"/a/f", kFile}},
                  "/a/b/page",
                  5,
                  1234,
                  true,
                  {"/a/b/page", "/a/f"}},
        QueryCase{"SchemeRelative",
                  {{"/s", HttpResponse::Redirect(302, "//{authority}/f")}, {"/f", kFile}},
                  "/s",
                  5,
                  1234,
                  true,
                  {"/s", "/f"}},
        QueryCase{
            "QueryOnly", {{"/q", HttpResponse::Redirect(302, "?v=2")}}, "/q?v=1", 1, 0, false, {"/q?v=1", "/q?v=2"}},
        // The base is the hop that said so, not the URL first asked for.
        QueryCase{"AgainstTheRedirectingHop",
                  {{"/start", HttpResponse::Redirect(302, "{base}/deep/page")},
                   {"/deep/page", HttpResponse::Redirect(302, "next")},
                   {"/deep/next", kFile}},
                  "/start",
                  5,
                  1234,
                  true,
                  {"/start", "/deep/page", "/deep/next"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Targets outside http and https are not followed: the call ends with the empty record.
INSTANTIATE_TEST_SUITE_P(
    RefusedTargets, GetUrlRemoteMetadataQueryTest,
    testing::Values(
        QueryCase{"Ftp",
                  {{"/s", HttpResponse::Redirect(302, "ftp://{authority}/f")}, {"/f", kFile}},
                  "/s",
                  5,
                  0,
                  false,
                  {"/s"}},
        QueryCase{"File", {{"/s", HttpResponse::Redirect(302, "file:///etc/hostname")}}, "/s", 5, 0, false, {"/s"}},
        QueryCase{"Data", {{"/s", HttpResponse::Redirect(302, "data:text/plain,hello")}}, "/s", 5, 0, false, {"/s"}},
        QueryCase{"AfterAnAllowedHop",
                  {{"/s", HttpResponse::Redirect(302, "/t")},
                   {"/t", WithHeader(File(7), "Location", "file:///etc/hostname")}},
                  "/s",
                  5,
                  0,
                  false,
                  {"/s", "/t"}}),
    [](const auto& info) { return std::string(info.param.name); });

// TLS cannot be served here, so the rule for https is shown on the function that decides it.
struct TargetCase {
    // The URL of the hop that sent the Location, which both the resolving and the rule about
    // leaving https depend on.
    const char* request;
    // As it would stand in the header, still encoded and possibly relative.
    const char* location;
    const char* expected; // empty: not followed
};

std::ostream& operator<<(std::ostream& out, const TargetCase& c)
{
    return out << c.request << " + " << c.location;
}

class RedirectTargetTest : public testing::TestWithParam<TargetCase> {};

TEST_P(RedirectTargetTest, ResolvesAndFiltersTheLocation)
{
    const TargetCase& c = GetParam();
    const QUrl location = QUrl::fromEncoded(c.location, QUrl::TolerantMode);
    // Keeps a mistyped case from passing unnoticed: an invalid location could give an empty result
    // too and would look like a refused target.
    ASSERT_TRUE(location.isValid()) << c.location;
    // An empty QUrl turns into an empty string, which is how a refusal matches the "" in the
    // table.
    EXPECT_EQ(Util::RedirectTarget(QUrl(c.request), location).toString().toStdString(), c.expected)
        << c.request << " -> " << c.location;
}

// From http the target may be http or https; from https it must stay https, and the case of the
// scheme makes no difference. "//o/x" takes over the scheme of the request, so from https it stays
// allowed. A relative target keeps host and port, as in "c" from port 444. For "../x?y=1" the base
// /a/b/c has the directory /a/b/, one level up is /a/, which gives /a/x?y=1. An http URL without a
// host is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Targets, RedirectTargetTest,
    testing::Values(
        TargetCase{"http://h/a/b", "http://o/x", "http://o/x"},
        TargetCase{"http://h/a/b", "https://o/x", "https://o/x"},
        TargetCase{"https://h/a/b", "https://o:8443/x", "https://o:8443/x"},
        TargetCase{"https://h/a/b", "http://o/x", ""}, TargetCase{"https://h/a/b", "HTTP://o/x", ""},
        TargetCase{"HTTPS://h/a/b", "http://o/x", ""}, TargetCase{"https://h/a/b", "//o/x", "https://o/x"},
        TargetCase{"https://h/a/b", "/x", "https://h/x"}, TargetCase{"https://h:444/a/b", "c", "https://h:444/a/c"},
        TargetCase{"http://h/a/b/c", "../x?y=1", "http://h/a/x?y=1"}, TargetCase{"http://h/a/b", "ftp://o/x", ""},
        TargetCase{"http://h/a/b", "file://o/etc/passwd", ""}, TargetCase{"http://h/a/b", "ws://o/x", ""},
        TargetCase{"https://h/a/b", "brenvik-custom://o/x", ""}, TargetCase{"http://h/a/b", "file:///etc/passwd", ""},
        TargetCase{"http://h/a/b", "data:text/plain,hi", ""}, TargetCase{"http://h/a/b", "mailto:a@h", ""},
        TargetCase{"http://h/a/b", "javascript:alert(1)", ""}, TargetCase{"http://h/a/b", "http:///nohost", ""}));

// The hops make a loop, not a recursion, and the limit has a ceiling: no limit lets a redirect
// loop run on, and a chain within the ceiling is still followed to its end.
TEST(GetUrlRemoteMetadataTest, RedirectLimitsAboveTheCeilingCountAsTheCeiling)
{
    // Taken from the tested code, so the chain below grows or shrinks with the real ceiling.
    constexpr int kCeiling = Util::kMaxMetadataRedirects;
    TestHttpServer server;
    // Two pages that point at each other: without a ceiling, a query with a huge limit would go
    // round them practically for ever.
    server.On("/a", HttpResponse::Redirect(302, "/b"));
    server.On("/b", HttpResponse::Redirect(302, "/a"));
    // /c0 -> /c1 -> ... -> /c<ceiling>, the file; /d0 adds one hop in front.
    for (int i = 0; i < kCeiling; ++i)
        server.On("/c" + std::to_string(i), HttpResponse::Redirect(302, "/c" + std::to_string(i + 1)));
    // Reached from /c0 with exactly as many redirections as the ceiling allows, and from /d0 only
    // with one more.
    server.On("/c" + std::to_string(kCeiling), File(5));
    server.On("/d0", HttpResponse::Redirect(302, "/c0"));

    struct Case {
        const char* name;
        const char* start;
        int maxRedirects;
        qint64 size;
    };
    // The largest int is included because code that adds one to the limit, or counts past it,
    // would overflow there. The two chains differ by a single hop and so fix the ceiling from both
    // sides.
    const Case cases[] = {
        {"loop, a billion", "/a", 1000000000, 0},
        {"loop, the largest int", "/a", std::numeric_limits<int>::max(), 0},
        {"chain at the ceiling", "/c0", std::numeric_limits<int>::max(), 5},
        {"chain one past the ceiling", "/d0", std::numeric_limits<int>::max(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one server, so only the growth of its counter belongs to the current
        // one.
        const std::size_t before = server.RequestCount();
        const UrlRemoteMetadata record = GetUrlRemoteMetadata(server.Url(c.start), kTimeoutMs, c.maxRedirects);
        EXPECT_EQ(record.size, c.size);
        // Size and date must come together: a file that was found has both, an abandoned query
        // neither.
        EXPECT_EQ(record.lastModified.isValid(), c.size != 0);
        // The first request plus one for each followed redirection, for all four cases. From /d0
        // the last request goes to the page just before the file; its answer is still a
        // redirection, so the size is 0.
        EXPECT_EQ(server.RequestCount() - before, static_cast<std::size_t>(kCeiling) + 1);
    }
}

class GetUrlRemoteMetadataTimeTest : public testing::Test {
protected:
    // Answers `response` after `delay`, holding only the connection's own thread.
    void OnLate(const std::string& path, HttpResponse response, std::chrono::milliseconds delay)
    {
        // Captured by value, because the handler runs on a server thread long after OnLate has
        // returned and its parameters are gone.
        m_server.On(path, [response, delay](const HttpRequest&) {
            std::this_thread::sleep_for(delay);
            return response;
        });
    }

    TestHttpServer m_server;
};

// The server takes the request but never answers, so nothing except the query's own timer can end
// the wait.
TEST_F(GetUrlRemoteMetadataTimeTest, ServerThatNeverAnswersGivesTheEmptyRecordAfterTheTimeOut)
{
    HttpResponse never;
    never.end = HttpResponse::End::NoResponse;
    m_server.On("/never", never);

    QElapsedTimer clock;
    clock.start();
    const UrlRemoteMetadata record = GetUrlRemoteMetadata(m_server.Url("/never"), 300, 5);
    // Read right after the call, before the checks below can add to the measured time.
    const qint64 elapsed = clock.elapsed();

    EXPECT_EQ(record.size, 0);
    EXPECT_FALSE(record.lastModified.isValid());
    // The limit is 300 ms; 5% early would be 285, and 250 leaves some room below that.
    EXPECT_GE(elapsed, 250) << "returned before the time-out with no answer"; // coarse timers may fire 5% early
    // A generous upper bound, so a busy machine does not fail the test; it only has to catch a
    // wait that does not end.
    EXPECT_LT(elapsed, kWaitMs) << "the time-out did not end the wait";
    // A time-out must not lead to a second attempt.
    EXPECT_EQ(m_server.RequestCount(), 1u);
}

// The first hop was answered, the second hangs. Nothing of the redirecting answer may end up in
// the record.
TEST_F(GetUrlRemoteMetadataTimeTest, TimeOutOfARedirectedHopGivesTheEmptyRecord)
{
    HttpResponse never;
    never.end = HttpResponse::End::NoResponse;
    m_server.On("/r", HttpResponse::Redirect(302, "/never"));
    m_server.On("/never", never);
    QElapsedTimer clock;
    clock.start();
    const UrlRemoteMetadata record = GetUrlRemoteMetadata(m_server.Url("/r"), 300, 5);
    EXPECT_EQ(record.size, 0);
    EXPECT_FALSE(record.lastModified.isValid());
    EXPECT_LT(clock.elapsed(), kWaitMs);
    // Proves that the redirection was followed, so the time-out really was the second hop's and
    // not the first one's.
    EXPECT_EQ(m_server.Requests("/never").size(), 1u);
}

// Five hops of 500 ms each under a 2000 ms limit: a limit for the whole call, or a first hop's timer
// still armed later, would cut a later hop short; each hop keeps 1500 ms for a loaded machine.
TEST_F(GetUrlRemoteMetadataTimeTest, EachHopHasItsOwnTimeOut)
{
    // Hops 1 to 4 redirect and /slow5 holds the file: four redirections, within the limit of 5.
    // Together the answers take at least 2500 ms, more than the 2000 ms allowed for one request.
    for (int hop = 1; hop < 5; ++hop)
        OnLate("/slow" + std::to_string(hop), HttpResponse::Redirect(302, "/slow" + std::to_string(hop + 1)), 500ms);
    OnLate("/slow5", File(99), 500ms);
    const UrlRemoteMetadata record = GetUrlRemoteMetadata(m_server.Url("/slow1"), 2000, 5);
    EXPECT_EQ(record.size, 99);
    EXPECT_EQ(record.lastModified, kLastModifiedTime);
}

TEST_F(GetUrlRemoteMetadataTimeTest, TimedOutCallDoesNotAffectTheNext)
{
    HttpResponse never;
    never.end = HttpResponse::End::NoResponse;
    m_server.On("/never", never);
    // Answers after 600 ms, twice the limit of the first call, yet well within the 5000 ms of the
    // second.
    OnLate("/slow", File(42), 600ms);

    // Only there to run into its time-out and leave behind whatever it would leave behind; the
    // call after it is the one being tested.
    EXPECT_EQ(GetUrlRemoteMetadata(m_server.Url("/never"), 300, 5).size, 0);
    // Longer than the first call's limit, so anything of it left armed would end this one.
    const UrlRemoteMetadata record = GetUrlRemoteMetadata(m_server.Url("/slow"), 5000, 5);
    EXPECT_EQ(record.size, 42);
    EXPECT_EQ(record.lastModified, kLastModifiedTime);
}

// The wait runs the thread's event loop, so a call can start inside another's wait; each ends on
// its own answer.
TEST_F(GetUrlRemoteMetadataTimeTest, CallsStartedDuringAWaitNest)
{
    // Keeps the outer call waiting long enough for the inner one, started at about 50 ms and
    // answered at once, to run from start to end inside it.
    OnLate("/outer", File(10), 500ms);
    m_server.On("/inner", File(20));
    // Empty until the inner call has returned, so a timer that never fired can be told from a call
    // that gave the empty record.
    std::optional<UrlRemoteMetadata> inner;
    QObject scope; // the timer must not outlive this test
    // Nothing happens yet: the timer fires only when an event loop runs on this thread, and the
    // next one to run is the outer call's wait.
    QTimer::singleShot(50, &scope, [&] { inner = GetUrlRemoteMetadata(m_server.Url("/inner"), kTimeoutMs, 5); });

    const UrlRemoteMetadata outer = GetUrlRemoteMetadata(m_server.Url("/outer"), kTimeoutMs, 5);

    ASSERT_TRUE(inner.has_value()) << "the inner call did not run during the outer wait";
    // The two sizes differ, so a call that picked up the other's answer would be noticed.
    EXPECT_EQ(inner->size, 20);
    EXPECT_EQ(outer.size, 10);
}

TEST(GetUrlRemoteMetadataTest, UnusableUrlsGiveTheEmptyRecord)
{
    // The server is destroyed when the lambda returns and the port number is copied out before
    // that, which leaves a port that was just free and now has no listener.
    const quint16 closedPort = [] { // refused: bound by nobody once this server is gone
        TestHttpServer gone;
        return gone.Port();
    }();
    // These fail at different points: an empty, malformed or relative URL names no server, the
    // unknown scheme has no protocol to speak, and the last one is well formed but its connection
    // is refused. A caller sees the same empty record for all of them.
    for (const QString& url :
         {QString(), QStringLiteral("not a url"), QStringLiteral("/relative/only"),
          QStringLiteral("brenvik-unknown://h/x"), QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort)}) {
        const UrlRemoteMetadata record = GetUrlRemoteMetadata(url, kTimeoutMs, 5);
        EXPECT_EQ(record.size, 0) << url.toStdString();
        EXPECT_FALSE(record.lastModified.isValid()) << url.toStdString();
    }
}

// Checks the query against a real web server, so the result does not rest only on headers written
// by the test server.
TEST(GetUrlRemoteMetadataNginxTest, HeadOfAServedFileGivesItsSizeAndModificationTime)
{
    BRENVIK_REQUIRE_NGINX();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile file(root.filePath("data.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(123457, 'd')), 123457);
    // The data must be on disk before the time is set. Bytes still buffered would be written by
    // close and move the modification time to the present.
    ASSERT_TRUE(file.flush());
    // Whole seconds, because an HTTP date has no finer resolution and a fraction would be lost on
    // the way.
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1234567890, Qt::UTC);
    ASSERT_TRUE(file.setFileTime(mtime, QFileDevice::FileModificationTime));
    file.close();

    NginxServer nginx(root.path());
    // On failure the server's own log explains why it did not start.
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();
    const UrlRemoteMetadata record = GetUrlRemoteMetadata(nginx.Url("/data.bin"), kTimeoutMs, 5);
    EXPECT_EQ(record.size, 123457);
    // Compares the moment alone, in seconds; how that moment is expressed is the next check's
    // concern.
    EXPECT_EQ(record.lastModified.toSecsSinceEpoch(), mtime.toSecsSinceEpoch());
    // The date has to come back as UTC. A local time for the same moment would pass the check
    // above but print and split into fields differently.
    EXPECT_EQ(record.lastModified.timeSpec(), Qt::UTC);
}

} // namespace
} // namespace Brenvik::Test
