// The loopback server every network test stands on: each feature a later test relies on, seen from a
// plain client (Qt's, or a raw socket where the wire form itself matters).
#include "tests/support/TestHttpServer.h"
#include "tests/support/NginxServer.h"
#include "tests/support/Wait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>

namespace Brenvik::Test {
namespace {

using namespace std::chrono_literals;

// A blocking HTTP client on one socket, for what Qt hides: the wire form, connection reuse.
class RawClient {
public:
    // Connects to the loopback address only. A failed connect does not throw: the result is kept
    // for Connected(), so a test can assert on it before it sends.
    explicit RawClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    // Copying is ruled out because the destructor closes the descriptor: a copy would close the
    // same number a second time, perhaps after another socket had received it.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }

    // True only if the socket took the whole string in one call; a short write counts as failure
    // and is not continued.
    bool Send(const std::string& data)
    {
        // MSG_NOSIGNAL turns a write to a connection the peer has ended into an error return;
        // without it SIGPIPE would end the whole test process.
        return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }

    // Reads until `done` holds for what arrived, the peer closes, or the bound passes.
    std::string ReadUntil(const std::function<bool(const std::string&)>& done, int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        // The condition is tried before the first read, so bytes an earlier ReadResponse left in
        // m_pending can satisfy it without touching the socket.
        while (!done(m_pending) && !deadline.hasExpired()) {
            pollfd pfd{m_fd, POLLIN, 0};
            // The floor of 1 ms keeps a remaining time of 0 from becoming a poll that returns at
            // once. A timeout or an interrupted poll goes back to the loop condition, where the
            // deadline decides.
            if (::poll(&pfd, 1, static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))) <= 0)
                continue;
            if (!ReceiveOnce())
                break;
        }
        // Everything received is handed over and m_pending left empty, also after a timeout or a
        // close. The caller may therefore get less than `done` asked for, or more, and has to
        // compare the result itself.
        std::string all;
        all.swap(m_pending);
        return all;
    }

    // One response with a Content-Length body (or none, after HEAD); the rest stays pending.
    std::string ReadResponse(bool head = false)
    {
        // Set by the lambda as a side effect once the blank line after the headers is found. While
        // it is npos the length of the response is unknown and nothing may be cut off below.
        std::size_t wanted = std::string::npos;
        auto complete = [&](const std::string& s) {
            const auto end = s.find("\r\n\r\n");
            if (end == std::string::npos)
                return false;
            // Header names have no fixed case, and one test sends "content-length" in lower case,
            // so the search runs on a lowered copy. The cast to unsigned char is needed because
            // tolower is undefined for negative values.
            std::string headers = s.substr(0, end);
            for (char& ch : headers)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::size_t length = 0;
            const auto at = headers.find("content-length: ");
            // The answer to a HEAD announces the length a GET would have. Counting it here would
            // make the read wait for a body that does not come, until the bound passes.
            if (!head && at != std::string::npos)
                length = std::stoul(headers.substr(at + 16));
            // For "HTTP/1.1 200 OK", "Content-Length: 1" and body "x", the blank line is found at
            // 34, so wanted is 34 + 4 + 1 = 39.
            wanted = end + 4 + length;
            return s.size() >= wanted;
        };
        std::string all = ReadUntil(complete);
        // Bytes past this response belong to the next one on the connection. ReadUntil has just
        // emptied m_pending, so assigning the surplus loses nothing, and the next read starts with
        // it.
        if (wanted != std::string::npos && all.size() > wanted) {
            m_pending = all.substr(wanted);
            all.resize(wanted);
        }
        return all;
    }

    // The condition never holds, so the read ends with a close, a reset or the time bound. The
    // returned bytes don't tell which: callers check Closed() and Reset() afterwards.
    std::string ReadToClose()
    {
        return ReadUntil([](const std::string&) { return false; });
    }
    // What has arrived already, without waiting; notes a close that has arrived.
    std::string ReadPending()
    {
        pollfd pfd{m_fd, POLLIN, 0};
        // A timeout of 0 asks only for what is there now, and recv runs only after poll has
        // reported something, so it does not block. An arrived close counts as readable too, which
        // is how it gets noted.
        while (::poll(&pfd, 1, 0) > 0 && ReceiveOnce()) {}
        std::string all;
        all.swap(m_pending);
        return all;
    }
    bool Closed() const { return m_closed; }
    bool Reset() const { return m_reset; } // the peer ended with a reset, not a clean close

private:
    // One recv into the pending bytes; false once the peer has closed or reset, which it notes.
    bool ReceiveOnce()
    {
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            // errno means something only after a negative result; after an orderly close (0) it
            // still holds an older error, hence the check of n first. Errors other than a reset
            // count as closed as well.
            m_reset = n < 0 && errno == ECONNRESET;
            return false;
        }
        m_pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    bool m_reset = false;
    // Received but not yet returned to a caller. It lives across calls, which lets several
    // responses be read one by one from a single connection.
    std::string m_pending;
};

// A minimal request without a Connection header: under HTTP/1.1 that leaves the connection open,
// so one RawClient can send several of these in a row.
std::string Get(const std::string& target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A Qt GET on the test's thread, finished or not.
struct QtFetch {
    // Each fetch has a manager of its own, so two fetches do not share a connection. The manager
    // is also the parent of the reply and deletes it.
    std::unique_ptr<QNetworkAccessManager> manager = std::make_unique<QNetworkAccessManager>();
    QNetworkReply* reply = nullptr; // owned by `manager`
    QByteArray body;
    bool finished = false;

    // The request starts here, but its signals arrive while the event loop of the test's thread
    // runs, as in Wait(). The lambdas hold `this`, so the object must stay where it was
    // constructed.
    explicit QtFetch(const QNetworkRequest& request, const QByteArray& method = "GET", const QByteArray& data = {})
    {
        reply = manager->sendCustomRequest(request, method, data);
        QObject::connect(reply, &QNetworkReply::readyRead, [this] { body += reply->readAll(); });
        QObject::connect(reply, &QNetworkReply::finished, [this] {
            // Takes what no earlier readyRead delivered, and does so before `finished` is set:
            // whoever sees the flag sees the whole body.
            body += reply->readAll();
            finished = true;
        });
    }
    explicit QtFetch(const QString& url) : QtFetch(QNetworkRequest(QUrl(url))) {}

    // Says only that the reply ended in time, not that it succeeded; a 404 or a cut connection
    // also returns true. Check error() or Status() for the outcome.
    bool Wait(int timeoutMs = kWaitMs)
    {
        return WaitFor([this] { return finished; }, timeoutMs);
    }
    // 0 if no status line arrived, since the missing attribute is an invalid QVariant.
    int Status() const { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }
};

// Repeats a to z, so a piece that is lost, doubled or out of place usually shows in a comparison,
// which a body of one repeated letter would hide. Body(28) ends in "zab".
std::string Body(std::size_t size)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + i % 26);
    return body;
}

TEST(TestHttpServerTest, ServesRoutesAndAnswers404ForUnknownPaths)
{
    TestHttpServer server;
    server.On("/a", HttpResponse::Ok("hello"));
    server.On("/gone", HttpResponse::Status(410, "gone"));

    // The route is "/a" and the request adds a query: routes are matched on the path alone. The
    // three fetches are started before the first wait, so they overlap.
    QtFetch ok(server.Url("/a?query=1"));
    QtFetch gone(server.Url("/gone"));
    QtFetch missing(server.Url("/missing"));
    ASSERT_TRUE(ok.Wait() && gone.Wait() && missing.Wait()) << "replies did not finish";

    EXPECT_EQ(ok.reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(ok.Status(), 200);
    EXPECT_EQ(ok.body, "hello");
    EXPECT_EQ(gone.Status(), 410);
    EXPECT_EQ(gone.body, "gone");
    EXPECT_EQ(missing.Status(), 404);
    EXPECT_EQ(missing.reply->error(), QNetworkReply::ContentNotFoundError);
}

TEST(TestHttpServerTest, HandlerAnswersAndAlaterRouteReplacesAnEarlierOne)
{
    TestHttpServer server;
    server.On("/h", HttpResponse::Ok("first"));
    server.On("/h", [&server](const HttpRequest& request) {
        // Called without the server's lock: reading the record from here must not deadlock.
        return HttpResponse::Ok(request.method + " " + std::to_string(server.Requests().size()));
    });
    QtFetch fetch(server.Url("/h"));
    ASSERT_TRUE(fetch.Wait());
    // The count is already 1 inside the handler: a request is recorded before its answer is made.
    // Handlers that wait on the record depend on this order.
    EXPECT_EQ(fetch.body, "GET 1");
}

TEST(TestHttpServerTest, SendsHeadersAsGivenWithDuplicatesOrderAndCase)
{
    TestHttpServer server;
    server.On("/h", HttpResponse::Ok("x", {{"X-Dup", "1"}, {"location", "/lower"}, {"X-Dup", "2"}}));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Get("/h")));
    const std::string response = client.ReadResponse();
    // The whole response is compared, so this also fixes the place of the server's own
    // Content-Length: after the given headers.
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nX-Dup: 1\r\nlocation: /lower\r\nX-Dup: 2\r\nContent-Length: 1\r\n\r\nx");

    // And Qt sees both values of the duplicate.
    QtFetch fetch(server.Url("/h"));
    ASSERT_TRUE(fetch.Wait());
    EXPECT_EQ(fetch.reply->rawHeader("X-Dup"), "1, 2");
}

TEST(TestHttpServerTest, UsesTheGivenReasonAndAGivenContentLength)
{
    TestHttpServer server;
    HttpResponse response = HttpResponse::Status(299, "abc");
    response.reason = "Custom Reason";
    // Given in lower case on purpose: the server must recognise it as its own Content-Length
    // whatever the case, or the exact comparison below would show the length twice.
    response.headers = {{"content-length", "3"}};
    server.On("/r", response);
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(Get("/r")));
    EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 299 Custom Reason\r\ncontent-length: 3\r\n\r\nabc");
}

TEST(TestHttpServerTest, RecordsEveryRequestWithItsHeadersAndBody)
{
    TestHttpServer server;
    server.On("/post", HttpResponse::Ok("done"));
    QNetworkRequest request(QUrl(server.Url("/post?x=1&y=2")));
    request.setHeader(QNetworkRequest::UserAgentHeader, "smoke-agent/1.0");
    request.setRawHeader("X-First", "one");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
    QtFetch fetch(request, "POST", "payload");
    ASSERT_TRUE(fetch.Wait());
    ASSERT_TRUE(server.WaitForRequests(1, 1s));

    // Selects by path without the query, so "/post" finds the request for "/post?x=1&y=2", while
    // the target keeps the full text.
    const std::vector<HttpRequest> requests = server.Requests("/post");
    ASSERT_EQ(requests.size(), 1u);
    const HttpRequest& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/post?x=1&y=2");
    EXPECT_EQ(r.path, "/post");
    EXPECT_EQ(r.Header("user-agent"), "smoke-agent/1.0");
    EXPECT_EQ(r.Header("X-FIRST"), "one");
    EXPECT_TRUE(r.HasHeader("Host"));
    EXPECT_FALSE(r.HasHeader("If-Modified-Since"));
    EXPECT_EQ(r.body, "payload");
    EXPECT_TRUE(server.Requests("/other").empty());
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(TestHttpServerTest, KeepsRawRequestHeadersInOrderWithDuplicates)
{
    TestHttpServer server;
    server.On("/d", HttpResponse::Ok(""));
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /d HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a:  2 \r\nX-B: 3\r\n\r\n"));
    // The answer itself is of no interest; reading it makes sure the request has been handled
    // before the record is examined.
    client.ReadResponse();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The blanks around a value go, so "x-a:  2 " is recorded as "2", but the spelling of each
    // name stays: "X-A" and "x-a" are two entries.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "h"}, {"X-A", "1"}, {"x-a", "2"}, {"X-B", "3"}};
    EXPECT_EQ(requests[0].headers, expected);
    EXPECT_EQ(requests[0].Header("x-A"), "1"); // the first of that name
}

TEST(TestHttpServerTest, WaitForRequestsReturnsFalseWhenTooFewArrive)
{
    TestHttpServer server;
    EXPECT_FALSE(server.WaitForRequests(1, 50ms));
}

TEST(TestHttpServerTest, BodyInPiecesWithPausesArrivesWhole)
{
    TestHttpServer server;
    // 64 * 1024 + 5 is 65541 bytes: four pieces of 16384 and a last one of 5. The odd remainder
    // makes sure a short final piece is sent as well.
    HttpResponse response = HttpResponse::Ok(Body(64 * 1024 + 5));
    response.pieceSize = 16 * 1024;
    response.pieceDelay = 40ms;
    server.On("/slow", response);

    QElapsedTimer clock;
    // Started before the request, so the measured time covers every pause. Only a lower bound is
    // checked, because a busy machine can make it longer but not shorter.
    clock.start();
    QtFetch fetch(server.Url("/slow"));
    ASSERT_TRUE(fetch.Wait());
    EXPECT_EQ(fetch.reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(fetch.body.toStdString(), response.body);
    // Five pieces, four pauses before them: the server cannot have been quicker than that.
    EXPECT_GE(clock.elapsed(), 4 * 40);
}

TEST(TestHttpServerTest, ChunkedBodyHasTheWireFormAndArrivesWhole)
{
    TestHttpServer server;
    HttpResponse response = HttpResponse::Ok("abcdefghij");
    response.chunked = true;
    response.pieceSize = 4;
    server.On("/c", response);

    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(Get("/c")));
    // ReadResponse knows only Content-Length and would stop after the headers here, and the
    // connection stays open, so the terminating chunk serves as the end of the read. Ten bytes in
    // pieces of 4 give chunks of 4, 4 and 2.
    const std::string wire =
        client.ReadUntil([](const std::string& s) { return s.find("0\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(wire,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n");

    QtFetch fetch(server.Url("/c"));
    ASSERT_TRUE(fetch.Wait());
    EXPECT_EQ(fetch.reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(fetch.body, "abcdefghij");
    EXPECT_FALSE(fetch.reply->hasRawHeader("Content-Length"));
}

TEST(TestHttpServerTest, BodyWithoutContentLengthEndsWithTheConnection)
{
    TestHttpServer server;
    HttpResponse response = HttpResponse::Ok(Body(1000));
    response.contentLength = false;
    server.On("/n", response);

    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(Get("/n")));
    // With neither a length nor chunks, the close is the only mark of the end of the body, so the
    // client has to read up to it.
    const std::string wire = client.ReadToClose();
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
    EXPECT_EQ(wire.substr(wire.find("\r\n\r\n") + 4), response.body);

    QtFetch fetch(server.Url("/n"));
    ASSERT_TRUE(fetch.Wait());
    EXPECT_EQ(fetch.reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(fetch.body.toStdString(), response.body);
}

struct CutCase {
    const char* name;
    HttpResponse::End end;
    bool chunked;
    // Counts body bytes, not headers or chunk framing.
    std::size_t endAfterBytes;
    // Qt must report the cut. It does on an idle machine, but under load Qt can finish the reply
    // without an error (its re-send fault, described with the fault table's disabled cases), for a
    // body with a Content-Length as well: only the bytes are certain. The wire form of each cut is
    // checked with a raw client below.
    bool qtReportsTheCut;
};

class TestHttpServerCutTest : public testing::TestWithParam<CutCase> {};

TEST_P(TestHttpServerCutTest, CutBodyEndsAQtReplyWithThePartSent)
{
    const CutCase& c = GetParam();
    TestHttpServer server;
    HttpResponse response = HttpResponse::Ok(Body(100000));
    response.end = c.end;
    response.endAfterBytes = c.endAfterBytes;
    response.chunked = c.chunked;
    // The chunked case sends ten chunks of 10000. Its cut at 100000 comes after the whole body, so
    // the data is complete and just the terminating chunk is missing.
    response.pieceSize = c.chunked ? 10000 : 0;
    server.On("/cut", response);

    QtFetch fetch(server.Url("/cut"));
    ASSERT_TRUE(fetch.Wait()) << "a cut body must end the reply";
    if (c.qtReportsTheCut) {
        EXPECT_NE(fetch.reply->error(), QNetworkReply::NoError) << fetch.reply->errorString().toStdString();
    }
    EXPECT_EQ(fetch.Status(), 200);
    // After an orderly close the client must hold exactly the bytes before the cut, 30000 or
    // 100000. After a reset only the upper limit is certain.
    if (c.end == HttpResponse::End::Close) // after a reset, bytes in flight may be dropped
        EXPECT_EQ(fetch.body.toStdString(), response.body.substr(0, c.endAfterBytes));
    else
        EXPECT_LE(static_cast<std::size_t>(fetch.body.size()), c.endAfterBytes);
}

INSTANTIATE_TEST_SUITE_P(Ends, TestHttpServerCutTest,
                         testing::Values(CutCase{"Close", HttpResponse::End::Close, false, 30000, false},
                                         CutCase{"Reset", HttpResponse::End::Reset, false, 30000, false},
                                         CutCase{"CloseBeforeLastChunk", HttpResponse::End::Close, true, 100000,
                                                 false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Passes on an idle machine; under load Qt may finish the reply without an error.
INSTANTIATE_TEST_SUITE_P(DISABLED_QtResendFault, TestHttpServerCutTest,
                         testing::Values(CutCase{"Close", HttpResponse::End::Close, false, 30000, true},
                                         CutCase{"Reset", HttpResponse::End::Reset, false, 30000, true},
                                         CutCase{"CloseBeforeLastChunk", HttpResponse::End::Close, true, 100000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a body cut after a number of body bytes looks like on the wire: with a length, the bytes
// and then a clean close or a reset; chunked, whole chunks and no terminating chunk, or a chunk
// announced whole and sent short.
TEST(TestHttpServerTest, CutsSendExactlyTheBytesBeforeTheCut)
{
    using End = HttpResponse::End;
    // The body is "abcdef" in pieces of 3. A cut at 6 leaves both chunks whole but without the
    // closing "0"; a cut at 4 falls one byte into the second chunk, which is announced as 3 and
    // carries just "d".
    const struct {
        const char* name;
        bool chunked;
        End end;
        std::size_t endAfterBytes;
        const char* wire;
    } cases[] = {
        {"with a length, closed", false, End::Close, 4, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcd"},
        {"with a length, reset", false, End::Reset, 4, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcd"},
        {"before the last chunk", true, End::Close, 6,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n"},
        {"inside a chunk", true, End::Close, 4,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\nd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each row keeps the route and the connection of one case out of the next.
        TestHttpServer server;
        HttpResponse response = HttpResponse::Ok("abcdef");
        response.chunked = c.chunked;
        response.pieceSize = 3;
        response.end = c.end;
        response.endAfterBytes = c.endAfterBytes;
        server.On("/c", response);
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(Get("/c")));
        const std::string wire = client.ReadToClose();
        EXPECT_TRUE(client.Closed());
        // Must follow ReadToClose: the kind of end is noted by the recv that meets it.
        EXPECT_EQ(client.Reset(), c.end == End::Reset);
        if (c.end == End::Reset) { // a reset may drop what was still in flight
            // Whatever arrived must be a beginning of the expected text. A wire longer than
            // expected fails too, since substr then returns the whole, shorter text.
            EXPECT_EQ(std::string(c.wire).substr(0, wire.size()), wire);
        } else {
            EXPECT_EQ(wire, c.wire);
        }
    }
}

class TestHttpServerHoldTest : public testing::TestWithParam<HttpResponse::End> {};

TEST_P(TestHttpServerHoldTest, HoldsTheConnectionUntilReleaseStallsAndStallsLaterOnesAgain)
{
    const bool stall = GetParam() == HttpResponse::End::Stall;
    TestHttpServer server;
    HttpResponse response = HttpResponse::Ok(Body(1000));
    response.end = GetParam();
    response.endAfterBytes = 10;
    server.On("/hold", response);
    // Stall sends the headers, with the full length of 1000, and the first 10 body bytes;
    // NoResponse sends nothing at all. With "" expected, the ReadUntil below returns at once, as
    // its condition holds before any read.
    const std::string expected =
        stall ? "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + response.body.substr(0, 10) : "";

    for (int round = 1; round <= 2; ++round) { // the second shows that later connections stall again
        RawClient client(server.Port());
        ASSERT_TRUE(client.Send(Get("/hold")));
        // The record grows over both rounds, so the second waits for 2 requests. The count of held
        // connections does not: the first round's was released, so 1 is right each time.
        ASSERT_TRUE(server.WaitForRequests(static_cast<std::size_t>(round)));
        EXPECT_EQ(client.ReadUntil([&](const std::string& s) { return s.size() >= expected.size(); }), expected);
        // The server ends a held connection only after the hold, so once it holds, nothing
        // further may have come.
        ASSERT_TRUE(server.WaitForHeld(1)) << "the connection is not held, round " << round;
        // Comes before the check of Closed(), because a close is noticed only by reading.
        EXPECT_EQ(client.ReadPending(), "");
        EXPECT_FALSE(client.Closed()) << "released before ReleaseStalls, round " << round;
        server.ReleaseStalls();
        // A release ends the connection without sending the remaining 990 bytes.
        EXPECT_EQ(client.ReadToClose(), "");
        EXPECT_TRUE(client.Closed()) << "ReleaseStalls did not end the held connection, round " << round;
    }
}

// With true, Qt must also report the end as an error; under load it may not (the re-send fault of
// the cut cases above), so that is checked only among the disabled cases.
class TestHttpServerStallTest : public testing::TestWithParam<bool> {};

TEST_P(TestHttpServerStallTest, StallGivesAQtClientThePartSentAndAnEndOnRelease)
{
    TestHttpServer server;
    HttpResponse response = HttpResponse::Ok(Body(1000));
    response.end = HttpResponse::End::Stall;
    response.endAfterBytes = 10;
    server.On("/hold", response);

    QtFetch fetch(server.Url("/hold"));
    // Waits for the bytes rather than for the reply, which cannot finish while the server holds
    // the connection: 10 of the 1000 announced bytes have come.
    ASSERT_TRUE(WaitFor([&] { return fetch.body.size() == 10; })) << "the bytes before the stall did not arrive";
    ASSERT_TRUE(server.WaitForHeld(1));
    EXPECT_FALSE(fetch.finished) << "the reply ended before ReleaseStalls";
    server.ReleaseStalls();
    ASSERT_TRUE(fetch.Wait()) << "ReleaseStalls did not end the reply";
    if (GetParam()) {
        EXPECT_EQ(fetch.reply->error(), QNetworkReply::RemoteHostClosedError);
    }
    EXPECT_EQ(fetch.body.toStdString(), response.body.substr(0, 10));
}

INSTANTIATE_TEST_SUITE_P(Ends, TestHttpServerStallTest, testing::Values(false));
// The same test with the strict check. GoogleTest skips suites whose name begins with DISABLED_
// unless it is told to run them, so the check stays compiled and can be run by hand.
INSTANTIATE_TEST_SUITE_P(DISABLED_QtResendFault, TestHttpServerStallTest, testing::Values(true));

TEST_P(TestHttpServerHoldTest, DestructorEndsAHeldConnectionWithoutTheClient)
{
    // On the heap, so that the server can be destroyed while the client still lives.
    auto server = std::make_unique<TestHttpServer>();
    HttpResponse response = HttpResponse::Ok("never");
    response.end = GetParam();
    server->On("/hold", response);
    RawClient client(server->Port());
    ASSERT_TRUE(client.Send(Get("/hold")));
    ASSERT_TRUE(server->WaitForRequests(1));
    server.reset(); // must return although the client keeps its end open
    // What came before the end is not compared; the test asks only that the end reaches the
    // client.
    client.ReadToClose();
    EXPECT_TRUE(client.Closed());
}

// Runs both tests of this fixture, the one above and the release test further up, once for each
// way of holding.
INSTANTIATE_TEST_SUITE_P(Ends, TestHttpServerHoldTest,
                         testing::Values(HttpResponse::End::Stall, HttpResponse::End::NoResponse),
                         [](const auto& info) {
                             return std::string(info.param == HttpResponse::End::Stall ? "Stall" : "NoResponse");
                         });

TEST(TestHttpServerTest, KeepsTheConnectionForFurtherRequestsUnlessToldToClose)
{
    TestHttpServer server;
    server.On("/one", HttpResponse::Ok("1"));
    HttpResponse last = HttpResponse::Ok("2");
    last.closeAfter = true;
    server.On("/two", last);

    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(Get("/one")));
    EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    // The second request goes out on the same socket: had the server closed after the first
    // answer, no second response could be read.
    ASSERT_TRUE(client.Send(Get("/one")));
    EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");
    ASSERT_TRUE(client.Send(Get("/two")));
    // Read to the close rather than by length, so the result also proves that nothing follows the
    // body. closeAfter both announces the end in a header and carries it out.
    EXPECT_EQ(client.ReadToClose(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n2");
    EXPECT_TRUE(client.Closed());
    EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(TestHttpServerTest, HeadGetsTheHeadersOfAGetWithoutItsBody)
{
    TestHttpServer server;
    server.On("/f", HttpResponse::Ok("twelve bytes", {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));

    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("HEAD /f HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse(true),
              "HTTP/1.1 200 OK\r\nLast-Modified: Wed, 21 Oct 2015 07:28:00 GMT\r\nContent-Length: 12\r\n\r\n");
    // Had a body followed, it would stand in front of this answer on the same connection.
    ASSERT_TRUE(client.Send(Get("/f")));
    EXPECT_EQ(client.ReadResponse().substr(0, 15), "HTTP/1.1 200 OK");

    QNetworkAccessManager manager;
    // Declared after the manager and therefore destroyed before it, so the reply is not deleted
    // twice.
    std::unique_ptr<QNetworkReply> reply(manager.head(QNetworkRequest(QUrl(server.Url("/f")))));
    ASSERT_TRUE(WaitFor([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 12);
    // The last entry is Qt's request; the two from the raw client stand before it.
    EXPECT_EQ(server.Requests().back().method, "HEAD");
}

TEST(TestHttpServerTest, StandsManyConcurrentConnections)
{
    constexpr std::size_t kConnections = 250;
    TestHttpServer server;
    // Every answer waits until all requests are in, so all connections are open at once.
    server.On("/all", [&server](const HttpRequest&) {
        return server.WaitForRequests(kConnections) ? HttpResponse::Ok("ok") : HttpResponse::Status(500);
    });
    // Keeps each socket open until the end of the test. RawClient can't be copied, so the vector
    // holds pointers.
    std::vector<std::unique_ptr<RawClient>> clients;
    // Sends all requests before reading any answer. Reading inside this loop would wait for an
    // answer that the handler holds back until request 250 has arrived. The server, too, has to
    // serve the connections side by side, or the count would not be reached and the answer would
    // be 500.
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.Port()));
        ASSERT_TRUE(clients.back()->Connected());
        ASSERT_TRUE(clients.back()->Send(Get("/all")));
    }
    for (auto& client : clients)
        EXPECT_EQ(client->ReadResponse(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(NginxServerTest, ServesAFileAndAnswers304ToAMatchingIfModifiedSince)
{
    BRENVIK_REQUIRE_NGINX();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile file(root.filePath("f.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(5000, 'n')), 5000);
    ASSERT_TRUE(file.flush()); // a later flush would move the time again
    // A fixed time in whole seconds, since HTTP dates carry no fractions; a time with a fraction
    // would not come back unchanged. 1500000000 is 14 July 2017, 02:40:00 UTC.
    const QDateTime mtime = QDateTime::fromSecsSinceEpoch(1500000000, Qt::UTC);
    ASSERT_TRUE(file.setFileTime(mtime, QFileDevice::FileModificationTime));
    file.close();

    NginxServer nginx(root.path());
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();

    QtFetch full(nginx.Url("/f.bin"));
    ASSERT_TRUE(full.Wait());
    EXPECT_EQ(full.Status(), 200);
    EXPECT_EQ(full.body, QByteArray(5000, 'n'));
    EXPECT_EQ(full.reply->header(QNetworkRequest::LastModifiedHeader).toDateTime().toSecsSinceEpoch(), 1500000000);

    QNetworkRequest conditional(QUrl(nginx.Url("/f.bin")));
    // Sends the server's own date back as it came: by default nginx answers 304 only if the date
    // matches the file's time exactly, not if it is merely later.
    conditional.setRawHeader("If-Modified-Since", full.reply->rawHeader("Last-Modified"));
    QtFetch notModified(conditional);
    ASSERT_TRUE(notModified.Wait());
    EXPECT_EQ(notModified.Status(), 304);
    EXPECT_TRUE(notModified.body.isEmpty());

    QtFetch missing(nginx.Url("/none"));
    ASSERT_TRUE(missing.Wait());
    EXPECT_EQ(missing.Status(), 404);
}

TEST(TestHttpServerTest, GzipIsWhatGunzipReadsBack)
{
    // The framing is hand-made around Qt's deflate, so a plain gunzip is the judge.
    const std::string zeros(16 << 20, '\0');
    // Covers the empty input, a short one, one of 300000 bytes and 16 MiB of zeros, which deflate
    // shrinks the most.
    for (const std::string& data : {std::string(), std::string("hello\n"), Body(300000), zeros}) {
        const std::string compressed = Gzip(data);
        QProcess gunzip;
        gunzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc")});
        ASSERT_TRUE(gunzip.waitForStarted(kWaitMs));
        gunzip.write(compressed.data(), static_cast<qint64>(compressed.size()));
        // Gives gzip the end of its input; without it the process would wait for more and the loop
        // below would run into the deadline.
        gunzip.closeWriteChannel();
        QByteArray out;
        QDeadlineTimer deadline(kWaitMs);
        // No event loop runs here, so the waiting call also moves the data into and out of the
        // process. Slices of 100 ms let the state and the deadline be looked at again between
        // reads.
        while (gunzip.state() != QProcess::NotRunning && !deadline.hasExpired())
            if (gunzip.waitForReadyRead(100))
                out += gunzip.readAllStandardOutput();
        // Picks up output that arrived with the end of the process, after the last read in the
        // loop.
        out += gunzip.readAllStandardOutput();
        EXPECT_EQ(gunzip.exitCode(), 0) << gunzip.readAllStandardError().toStdString();
        // EXPECT_TRUE on the comparison instead of EXPECT_EQ, so that a failure prints the input
        // size and not 16 MiB of content.
        EXPECT_TRUE(out == QByteArray::fromStdString(data)) << "input of " << data.size() << " bytes";
    }
    // Deflate reaches at most about 1032 to 1, so 16777216 zeros need some 16300 bytes; the limit
    // of 20000 leaves a little room for the framing.
    EXPECT_LT(Gzip(zeros).size(), 20000u) << "the small fixture of a large body";
}

TEST(TestHttpServerTest, DatedEpochAnswers304ToAnyIfModifiedSinceOnTheSameConnection)
{
    TestHttpServer server;
    server.On("/old", HttpResponse::DatedEpoch("old"));

    RawClient client(server.Port());
    ASSERT_TRUE(
        client.Send("GET /old HTTP/1.1\r\nHost: h\r\nIf-Modified-Since: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n"));
    // Read as a HEAD answer would be, since a 304 has no body.
    EXPECT_EQ(client.ReadResponse(true),
              "HTTP/1.1 304 Not Modified\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n");
    // The same path without the condition gets the full answer. It arrives on the same connection,
    // so a stray byte after the 304 would show up in front of it.
    ASSERT_TRUE(client.Send(Get("/old")));
    EXPECT_EQ(client.ReadResponse(),
              "HTTP/1.1 200 OK\r\nLast-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 3\r\n\r\nold");
}

TEST(TestHttpServerTest, RepeatedBodyArrivesWholeWithItsTotalLength)
{
    TestHttpServer server;
    HttpResponse r = HttpResponse::Ok(Body(1000));
    // The announced length is that of the repeated whole, 1000 * 3000 = 3000000, while the
    // response itself stores just 1000 bytes.
    r.bodyRepeat = 3000;
    server.On("/big", r);
    QtFetch fetch(server.Url("/big"));
    ASSERT_TRUE(fetch.Wait());
    EXPECT_EQ(fetch.reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(fetch.reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 3000000);
    // Built from copies because Body(3000000) would differ: 1000 is no multiple of 26, so each
    // copy ends in "l" and the next begins with "a" again.
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += Body(1000);
    EXPECT_TRUE(fetch.body == QByteArray::fromStdString(expected));
}

} // namespace
} // namespace Brenvik::Test
