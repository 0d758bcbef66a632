/*
 * Runs download attempts against a local server and checks the one result each ends in, asking the
 * same of the Qt and the curl transport. Body bytes pass from the attempt through a write channel
 * to a writer on its own thread, while hooks on the test's thread note requests, redirections, a
 * lost network and ends. The hook for an answer opens the file and decides whether the body is
 * kept. Results gather in a list that has to be emptied before the next attempt, as waiting for an
 * end means waiting for an entry. The last tests concern curl alone: pausing, logins and
 * certificates.
 */
#include "DownloadManager/Engine/DownloadAttempt.h"
#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/Engine/CurlTransport.h"
#include "DownloadManager/Engine/DownloaderNetwork.h"
#include "DownloadManager/Engine/RedirectFollower.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/Transport.h"
#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/WriterGate.h"

#include <QFile>
#include <QMetaObject>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>

#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace Brenvik::Util {
namespace {

using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Category = DownloadReason::Category;
using Kind = AttemptResult::Kind;
using std::chrono::milliseconds;

// The most libcurl hands to one write callback (CURL_MAX_WRITE_SIZE).
constexpr qint64 kLibcurlWriteSize = 16384;

const char* Name(Transport transport)
{
    return transport == Transport::Curl ? "Curl" : "Qt";
}

// One attempt against the test server, with an owner that keeps the body of a 2xx in a file and
// records every hook. The writer runs on a thread of its own, as in a downloader. Either
// transport: the same behaviour is asked of both.
class AttemptFixture : public testing::Test {
protected:
    // Called from SetUp, where a skip keeps the test's body from running. The skip returns before
    // the channel exists, and TearDown takes a null channel as the sign that nothing was started.
    void Make(Transport transport)
    {
        if (!TransportAvailable(transport))
            GTEST_SKIP() << "the curl transport is not built in";
        m_transport = transport;
        ASSERT_TRUE(m_tmp.isValid());
        m_path = m_tmp.path() + "/file.bin";
        // From here on the writer is reached only through calls posted to its thread. Calling it
        // directly from the test's thread would race with the writes.
        m_writer.moveToThread(&m_writerThread);
        m_writerThread.start();
        m_channel = std::make_unique<ReplyWriteChannel>(
            m_writer,
            [this](const QByteArray& chunk) {
                // The chunk is captured by value, so its bytes stay alive until the writer gets to
                // them. Queued calls from one thread run in the order they were posted, which
                // keeps the file's bytes in order.
                QMetaObject::invokeMethod(
                    &m_writer, [this, chunk] { m_writer.Write(chunk); }, Qt::QueuedConnection);
            },
            [this] { return m_path; });
        IDownloadAttempt::Hooks hooks;
        hooks.sent = [this](QNetworkReply* reply) {
            EXPECT_EQ(reply != nullptr, m_transport == Transport::QtNetwork) << "Qt's reply, and only Qt's";
            ++m_sent;
        };
        hooks.redirected = [this](const QUrl& target) { m_redirects.push_back(target); };
        hooks.answered = [this](const AttemptResult& answer) {
            m_answered = true;
            IDownloadAttempt::Verdict verdict;
            // Whole-number division sorts the status: 200 and 206 give 2, 304 gives 3, 404 gives
            // 4. The file is opened only for a 2xx, so an error page neither creates nor truncates
            // it, and a failure to open also means that the body is not kept.
            verdict.keepBody = answer.httpStatus / 100 == 2 && m_channel->Open(m_path, FileWriterQt::Overwrite);
            m_kept = verdict.keepBody;
            return verdict;
        };
        hooks.offline = [this] { ++m_offline; };
        hooks.ended = [this](const AttemptResult& result) {
            // What the kept body's reply still held belongs in the file, as a downloader takes it.
            if (m_kept && !result.stopped && !result.refused)
                m_attempt->TakeRest();
            // Recorded last, after the rest was taken: a test that sees the result can rely on the
            // remaining bytes having been handed to the channel.
            m_results.push_back(result);
        };
        if (transport == Transport::Curl) {
            m_attempt = CurlTransport::MakeAttempt(m_network, m_follower, *m_channel, m_checker, std::move(hooks), [this] {
                // The session is made when first asked for and not in Make, so a test can still
                // fill m_extraCa after SetUp. Later attempts get the same session, which lets them
                // share its connections.
                if (!m_session)
                    m_session = CurlTransport::MakeSession(std::nullopt, m_extraCa);
                return m_session;
            });
        } else {
            m_attempt =
                std::make_unique<DownloadAttempt>(m_network, m_follower, *m_channel, m_checker, std::move(hooks));
        }
    }

    // The attempt goes first, because it was given references to the network, the follower and the
    // channel. The writer's thread is stopped and joined before the members are destroyed:
    // destroying a running QThread aborts the process, and the writer may only be destroyed from
    // here once its thread has ended.
    void TearDown() override
    {
        if (!m_channel)
            return; // skipped
        m_attempt.reset();
        m_session.reset();
        m_network.Shutdown(nullptr);
        m_writerThread.quit();
        m_writerThread.wait();
    }

    // Runs one attempt to `path` and waits for its end.
    std::optional<AttemptResult> Run(const QUrl& url, qint64 rangeFrom = 0)
    {
        m_follower.Reset(url);
        RequestPlan plan;
        plan.userAgent = QStringLiteral("test-agent");
        plan.rangeFrom = rangeFrom;
        m_attempt->Start(plan, url);
        // Any entry ends the wait, so a caller that runs a second attempt must clear m_results
        // first, or it gets the earlier result back at once. Nothing within the waiting time gives
        // nullopt.
        if (!WaitFor([&] { return !m_results.empty(); }))
            return std::nullopt;
        return m_results.front();
    }

    // What the writer holds once it caught up with the chunks handed to it.
    QByteArray FileBytes()
    {
        // An empty backlog alone does not finish the file. The blocking Close runs on the writer's
        // thread after the writes posted before it and returns when done, so the file is read only
        // after that. Blocking on a queued call would deadlock if this were the writer's own
        // thread.
        EXPECT_TRUE(WaitFor([&] { return m_channel->Backlog() == 0; }));
        QMetaObject::invokeMethod(
            &m_writer, [this] { m_writer.Close(); }, Qt::BlockingQueuedConnection);
        QFile file(m_path);
        // A file that was never opened reads as empty, so rows whose body is turned down can
        // simply expect an empty string.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_tmp;
    QString m_path;
    TestHttpServer m_server;
    // Declared before the writer, so it is destroyed after it.
    QThread m_writerThread;
    FileWriterQt m_writer; // lives on m_writerThread from SetUp on
    std::shared_ptr<Brenvik::Test::FakeConnectionChecker> m_checker =
        std::make_shared<Brenvik::Test::FakeConnectionChecker>();
    DownloaderNetwork m_network;
    RedirectFollower m_follower;
    std::unique_ptr<ReplyWriteChannel> m_channel;
    Transport m_transport = Transport::QtNetwork;
    // Read only when the session is made; a change after the first curl attempt has no effect on
    // it.
    QStringList m_extraCa;                  // the curl session's, when it is made
    std::shared_ptr<CurlSession> m_session; // the curl attempt's
    std::unique_ptr<IDownloadAttempt> m_attempt;
    // Filled by the hooks, on the test's thread.
    int m_sent = 0;
    int m_offline = 0;
    // Set by the first answer and not cleared between attempts, so it can only show that none has
    // come so far.
    bool m_answered = false;
    bool m_kept = false; // the latest answer's body goes to the file
    std::vector<QUrl> m_redirects;
    std::vector<AttemptResult> m_results;
};

// One answer of the server and the result it must lead to. The rows are filled by position, so a
// field put in the middle would shift the values behind it.
struct AnswerCase {
    const char* name;
    HttpResponse response;
    qint64 rangeFrom = 0;
    int connectMs = 0;
    int stallMs = 0;
    // What the result must say.
    Kind kind;
    int httpStatus;
    Category category; // Failed only
    const char* says;  // part of the reason's message; Failed only
    // Whether another attempt may fare better: true for a cut, a stall or a timeout, false for a
    // 404 or an answer that does not fit the request.
    bool transient = false;
    // The answer itself was unacceptable even though its status was a success, as with a 206 to a
    // request for the whole file.
    bool refused = false;
    bool timedOut = false;
    qint64 received = 0;   // body bytes that went to the file
    const char* file = ""; // what the file holds afterwards
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

HttpResponse With(HttpResponse response, std::vector<std::pair<std::string, std::string>> headers)
{
    response.headers.insert(response.headers.end(), headers.begin(), headers.end());
    return response;
}

// `after` counts bytes of the body: 4 of "0123456789" lets "0123" through before the server closes
// or stalls.
HttpResponse Ending(HttpResponse response, HttpResponse::End end, std::size_t after)
{
    response.end = end;
    response.endAfterBytes = after;
    return response;
}

// Two lengths that contradict each other. The body is really 10 bytes long, so a client that just
// took the first number would complete, and the row would fail.
HttpResponse MalformedLength()
{
    HttpResponse response = HttpResponse::Ok("0123456789", {{"Content-Length", "10, 11"}});
    return response;
}

// The request is taken but not a byte is answered, which leaves only the time limit for the first
// answer to end the attempt. The body is never sent.
HttpResponse Silent()
{
    HttpResponse response = HttpResponse::Ok("never");
    response.end = HttpResponse::End::NoResponse;
    return response;
}

class DownloadAttemptTest : public AttemptFixture, public testing::WithParamInterface<Transport> {
protected:
    void SetUp() override { Make(GetParam()); }
};

class AttemptAnswerTest : public AttemptFixture,
                          public testing::WithParamInterface<std::tuple<Transport, AnswerCase>> {
protected:
    void SetUp() override { Make(std::get<0>(GetParam())); }
};

TEST_P(AttemptAnswerTest, EndsInOneResultThatSaysWhatTheAnswerWas)
{
    const AnswerCase& c = std::get<1>(GetParam());
    m_server.On("/file.bin", c.response);
    // Set before the start, so the limits hold for the whole attempt.
    m_attempt->SetTimeouts(c.connectMs, c.stallMs);
    const std::optional<AttemptResult> result = Run(m_server.Url("/file.bin"), c.rangeFrom);
    ASSERT_TRUE(result) << "the attempt ended";
    EXPECT_EQ(result->kind, c.kind);
    EXPECT_EQ(result->httpStatus, c.httpStatus);
    EXPECT_EQ(result->transient, c.transient);
    EXPECT_EQ(result->refused, c.refused);
    EXPECT_EQ(result->timedOut, c.timedOut);
    EXPECT_FALSE(result->stopped);
    EXPECT_EQ(result->received, c.received);
    if (c.kind == Kind::Failed) {
        EXPECT_EQ(result->reason.category, c.category) << result->reason.message.toStdString();
        EXPECT_THAT(result->reason.message.toStdString(), testing::HasSubstr(c.says));
        EXPECT_FALSE(result->errorText.isEmpty());
        // answerStatus carries an error status only. The 404 row expects 404; the refused 206, the
        // cut 200 and the timeouts expect 0, although httpStatus still tells what the server said.
        EXPECT_EQ(result->answerStatus, c.httpStatus >= 400 && !c.refused && !c.timedOut ? c.httpStatus : 0);
    }
    EXPECT_EQ(FileBytes(), QByteArray(c.file));
    EXPECT_EQ(m_sent, 1);
    EXPECT_TRUE(m_redirects.empty());
    // Gives events still queued a chance to run, so that a second end delivered late would be
    // counted.
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(m_results.size(), 1u) << "one end per attempt";
    m_server.ReleaseStalls();
}

// Nine answers over two transports make 18 tests. In "Part" the request starts at byte 5 and the
// file holds just "56789", as the fixture overwrites and does not append. A stall limit of 100 ms
// shows in the message as "0.1 s".
INSTANTIATE_TEST_SUITE_P(
    Answers, AttemptAnswerTest,
    testing::Combine(testing::Values(Transport::QtNetwork, Transport::Curl), testing::Values(AnswerCase{"Whole", HttpResponse::Ok("0123456789"), 0, 0, 0, Kind::Complete, 200, Category::None,
                               "", false, false, false, 10, "0123456789"},
                    AnswerCase{"Part", HttpResponse::Partial("56789", 5, 10), 5, 0, 0, Kind::Complete, 206,
                               Category::None, "", false, false, false, 5, "56789"},
                    AnswerCase{"NotModified", HttpResponse::Status(304), 0, 0, 0, Kind::NotModified, 304,
                               Category::None, "", false, false, false, 0, ""},
                    // The error page is no part of the file, and a later attempt would meet the same.
                    AnswerCase{"NotFoundWithABody", HttpResponse::Status(404, "no such file here"), 0, 0, 0,
                               Kind::Failed, 404, Category::HttpStatus, "404 Not Found", false, false, false, 0, ""},
                    AnswerCase{"PartToARequestForAll", HttpResponse::Partial("56789", 5, 10), 0, 0, 0, Kind::Failed,
                               206, Category::BadResponse, "part of the file (206)", false, true, false, 0, ""},
                    AnswerCase{"MalformedLength", MalformedLength(), 0, 0, 0, Kind::Failed, 200, Category::BadResponse,
                               "malformed Content-Length", false, true, false, 0, ""},
                    // Qt may see the early close as an error or not; either way the bytes that came are kept.
                    AnswerCase{"CutShort", Ending(HttpResponse::Ok("0123456789"), HttpResponse::End::Close, 4), 0, 0, 0,
                               Kind::Failed, 200, Category::ConnectionReset, "", true, false, false, 4, "0123"},
                    AnswerCase{"Stalled", Ending(HttpResponse::Ok("0123456789"), HttpResponse::End::Stall, 4), 0, 0,
                               100, Kind::Failed, 200, Category::Stalled, "no data for 0.1 s", true, false, true, 4,
                               "0123"},
                    AnswerCase{"NoAnswer", Silent(), 0, 100, 0, Kind::Failed, 0, Category::TimedOut,
                               "no answer within 0.1 s", true, false, true, 0, ""})),
    [](const testing::TestParamInfo<std::tuple<Transport, AnswerCase>>& info) {
        // Gives names such as Qt_CutShort and Curl_Stalled.
        return std::string(Name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

TEST_P(DownloadAttemptTest, TheAnswerBringsItsValidatorsAndTheNameTheServerGives)
{
    m_server.On("/file.bin", HttpResponse::Ok("abc", {{"ETag", "\"v1\""},
                                                      {"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"},
                                                      {"Content-Disposition", "attachment; filename=\"report.txt\""}}));
    // The W/ prefix marks a validator that does not promise identical bytes, so joining a new part
    // to an old one by it could mix two versions of the file.
    m_server.On("/weak.bin", HttpResponse::Ok("abc", {{"ETag", "W/\"v1\""}}));
    const std::optional<AttemptResult> result = Run(m_server.Url("/file.bin"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->etag.toStdString(), "\"v1\"");
    EXPECT_EQ(result->lastModified.toStdString(), "Wed, 21 Oct 2015 07:28:00 GMT");
    // The Last-Modified date above in seconds since 1970, UTC.
    EXPECT_EQ(result->mtime, 1445412480);
    EXPECT_EQ(result->length, 3);
    EXPECT_EQ(result->serverFileName.toStdString(), "report.txt");

    m_results.clear();
    const std::optional<AttemptResult> weak = Run(m_server.Url("/weak.bin"));
    ASSERT_TRUE(weak);
    EXPECT_TRUE(weak->etag.isEmpty()) << "a weak ETag cannot continue a file";
    // No date was sent, and the constant keeps that apart from a real time.
    EXPECT_EQ(weak->mtime, kNoLastModified);
    EXPECT_EQ(weak->serverFileName.toStdString(), "weak.bin") << "the URL names the file";
}

TEST_P(DownloadAttemptTest, ARedirectionIsFollowedWithinTheAttemptOrEndsItRefused)
{
    m_server.On("/moved", HttpResponse::Redirect(302, "/file.bin"));
    m_server.On("/file.bin", HttpResponse::Ok("0123456789"));
    // The target leaves HTTP for another scheme, which the attempt has to refuse without asking
    // for it.
    m_server.On("/away", HttpResponse::Redirect(302, "ftp://127.0.0.1/file.bin"));

    const std::optional<AttemptResult> followed = Run(m_server.Url("/moved"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->kind, Kind::Complete);
    EXPECT_EQ(followed->url, QUrl(m_server.Url("/file.bin"))) << "the result is the last answer's";
    // The server sent only the path "/file.bin"; the hook gets it resolved against the URL that
    // was asked.
    EXPECT_THAT(m_redirects, testing::ElementsAre(QUrl(m_server.Url("/file.bin"))));
    // The hook fires for each request, so one followed redirection makes two within a single
    // attempt.
    EXPECT_EQ(m_sent, 2);
    EXPECT_EQ(FileBytes(), QByteArray("0123456789")) << "the redirection's own body is no part of the file";

    m_results.clear();
    // Cleared so that the last check can tell that a refused target is not reported as a
    // redirection.
    m_redirects.clear();
    const std::optional<AttemptResult> refused = Run(m_server.Url("/away"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, Kind::Failed);
    EXPECT_EQ(refused->reason.category, Category::RedirectRefused);
    EXPECT_FALSE(refused->transient) << "a later attempt meets the same redirection";
    EXPECT_TRUE(m_redirects.empty());
}

TEST_P(DownloadAttemptTest, ARefusedConnectionIsWorthAnotherAttemptAndAServerThatAsksToWaitSaysHowLong)
{
    QUrl closed;
    {
        // This server exists only to obtain a port. At the end of the block it is gone, and a
        // connection to that port finds nobody listening.
        TestHttpServer gone;
        closed = QUrl(gone.Url("/file.bin"));
    }
    const std::optional<AttemptResult> refused = Run(closed);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, Kind::Failed);
    EXPECT_EQ(refused->reason.category, Category::ConnectionRefused);
    EXPECT_TRUE(refused->transient);
    EXPECT_EQ(refused->httpStatus, 0);
    // Has to be checked before the next request, whose 503 is an answer and sets the flag.
    EXPECT_FALSE(m_answered) << "no answer came";

    m_results.clear();
    m_server.On("/busy", With(HttpResponse::Status(503, "busy"), {{"Retry-After", "2"}}));
    const std::optional<AttemptResult> busy = Run(m_server.Url("/busy"));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->answerStatus, 503);
    ASSERT_TRUE(busy->retryAfter.has_value());
    // The header counts in seconds, so "2" becomes 2000 ms.
    EXPECT_EQ(*busy->retryAfter, milliseconds(2000));
}

TEST_P(DownloadAttemptTest, StopEndsTheAttemptBeforeItReturnsAndTheCheckerOnlyTellsTheOwner)
{
    m_server.On("/file.bin", Ending(HttpResponse::Ok("0123456789"), HttpResponse::End::Stall, 4));
    m_checker->intervalMs = 20;
    // The checker reports no network every time it is asked, while the server holds the answer
    // after four bytes. The attempt would thus go on waiting if nobody stopped it.
    m_checker->connected = false;
    m_follower.Reset(QUrl(m_server.Url("/file.bin")));
    // Started directly and not through Run, which would wait for an end that comes only with Stop.
    m_attempt->Start(RequestPlan{}, QUrl(m_server.Url("/file.bin")));
    // The curl transport runs on this thread's event loop, which the wait must keep turning.
    ASSERT_TRUE(WaitFor([&] { return m_server.WaitForHeld(1, milliseconds(0)); }));
    ASSERT_TRUE(WaitFor([&] { return m_offline > 0; }));
    EXPECT_TRUE(m_attempt->IsRunning()) << "what no network means is the owner's to decide";
    EXPECT_TRUE(m_results.empty());
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(m_offline, 1) << "the check waits for CheckConnectionIn after telling";

    m_attempt->Stop();
    // Checked without turning the event loop: the end must have been reported from within Stop.
    ASSERT_EQ(m_results.size(), 1u);
    EXPECT_TRUE(m_results.front().stopped);
    EXPECT_FALSE(m_attempt->IsRunning());
    m_attempt->Stop(); // nothing runs: nothing happens
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(m_results.size(), 1u);
    m_server.ReleaseStalls();
}

// The server sees the same request from either transport: the host's headers, the agent, no
// encoding, the range or the condition, and what Qt adds of its own.
TEST_P(DownloadAttemptTest, EitherTransportSendsTheSameHeaders)
{
    struct Case {
        const char* name;
        qint64 rangeFrom;
        QByteArray ifRange;
        std::time_t ifModifiedSince;
        std::vector<std::pair<std::string, std::string>> expected; // after Host and X-Extra
    };
    // In these rows an offset of 3 becomes "bytes=3-", and the number of seconds becomes the date
    // in the form HTTP uses. An offset of 0, an empty If-Range and a time of 0 each mean that the
    // header is left out, as "plain" shows.
    const std::vector<Case> cases = {
        {"range", 3, "\"v1\"", 0, {{"Range", "bytes=3-"}, {"If-Range", "\"v1\""}}},
        {"condition", 0, {}, 1445412480, {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
        {"plain", 0, {}, 0, {}},
    };
    m_server.On("/file.bin", HttpResponse::Ok("0123456789"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestPlan plan;
        plan.userAgent = QStringLiteral("test-agent");
        plan.rangeFrom = c.rangeFrom;
        plan.ifRange = c.ifRange;
        plan.ifModifiedSince = c.ifModifiedSince;
        ASSERT_TRUE(plan.extraHeaders.Set("X-Extra", "yes"));
        // The server keeps the requests of earlier rows, so the test compares with the count from
        // before: exactly one more may arrive.
        const std::size_t before = m_server.RequestCount();
        m_results.clear();
        m_follower.Reset(QUrl(m_server.Url("/file.bin")));
        m_attempt->Start(plan, QUrl(m_server.Url("/file.bin")));
        ASSERT_TRUE(WaitFor([&] { return !m_results.empty(); }));
        const std::vector<Brenvik::Test::HttpRequest> requests = m_server.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        // Compared as a list, so the order of the headers matters as well as their content. The
        // row's own headers belong between Accept-Encoding and Connection.
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Host", "127.0.0.1:" + std::to_string(m_server.Port())},
            {"X-Extra", "yes"},
            {"User-Agent", "test-agent"},
            {"Accept-Encoding", "identity"}};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        expected.emplace_back("Connection", "Keep-Alive");
        const std::vector<std::pair<std::string, std::string>>& sent = requests.back().headers;
        // Without at least one header, back() and end() - 1 below would be undefined.
        ASSERT_FALSE(sent.empty());
        // The last is Qt's Accept-Language, from the system's locale.
        EXPECT_EQ(sent.back().first, "Accept-Language");
        // Accept-Language is checked by name only and then dropped, because its value differs from
        // machine to machine.
        const std::vector<std::pair<std::string, std::string>> rest(sent.begin(), sent.end() - 1);
        EXPECT_EQ(rest, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, DownloadAttemptTest, testing::Values(Transport::QtNetwork, Transport::Curl),
                         [](const testing::TestParamInfo<Transport>& info) { return std::string(Name(info.param)); });

// What only the curl transport has to get right: libcurl holds the bytes the channel cannot take,
// shares connections between requests, and trusts a CA of the host's beside the system's.
class CurlAttemptTest : public AttemptFixture {
protected:
    void SetUp() override { Make(Transport::Curl); }
};

TEST_F(CurlAttemptTest, ATransferPausedWhileTheWriterIsBehindLosesNoByteAndStaysWithinTheBound)
{
    // 8 MiB of a pattern that shows a lost or a repeated piece.
    std::string piece;
    // The step i / 251 shifts the alphabet every 251 bytes. Without it the text would repeat every
    // 26 bytes, and a lost piece of such a length could go unnoticed. At i = 251 the sum is 1757 +
    // 1, which gives 'q' where the plain pattern had 'p'.
    for (int i = 0; i < 65536; ++i)
        piece += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    HttpResponse big = HttpResponse::Ok(piece);
    big.bodyRepeat = 128;
    m_server.On("/big.bin", big);
    Brenvik::Test::WriterGate gate;
    // The writer is blocked before the transfer starts, so nothing drains and the backlog is sure
    // to reach its bound.
    gate.Block(m_writer);
    m_attempt->SetTimeouts(0, 200); // a wait for the writer is no stall
    m_follower.Reset(QUrl(m_server.Url("/big.bin")));
    RequestPlan plan;
    plan.userAgent = QStringLiteral("test-agent");
    m_attempt->Start(plan, QUrl(m_server.Url("/big.bin")));
    // Reaching the bound is the moment when the channel takes no more and the transfer has to
    // pause.
    ASSERT_TRUE(WaitFor([&] { return m_channel->Backlog() >= ReplyWriteChannel::kMaxWriteBacklog; }));
    Brenvik::Test::DrainEvents();
    // What libcurl handed over beyond the bound is one callback's buffer at most.
    EXPECT_LE(m_channel->ReplyBytes(), ReplyWriteChannel::kMaxWriteBacklog + kLibcurlWriteSize);
    EXPECT_TRUE(m_results.empty());
    // Nothing else is done to continue: once the writer catches up, the paused transfer must
    // resume by itself, or the wait below runs out.
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !m_results.empty(); }));
    EXPECT_EQ(m_results.front().kind, Kind::Complete) << m_results.front().errorText.toStdString();
    EXPECT_EQ(m_results.front().received, 128 * 65536);
    const QByteArray file = FileBytes();
    ASSERT_EQ(file.size(), 128 * 65536);
    // Compared piece by piece, so that a failure names the first wrong one.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(file.mid(i * 65536, 65536), QByteArray::fromStdString(piece)) << "piece " << i;
}

TEST_F(CurlAttemptTest, AURLsLoginAnswersItsOwnChallengeOnlyNotTheNextRequestOnTheSameConnection)
{
    const std::string basic = "Basic dXNlcjpzZWNyZXQ="; // user:secret
    // Serves the content only to a request that carries the right login, and otherwise answers 401
    // with a challenge. The string is captured by value, since the server keeps the handler.
    const auto guarded = [basic](const Brenvik::Test::HttpRequest& request) {
        if (request.Header("Authorization") == basic)
            return HttpResponse::Ok("private");
        return With(HttpResponse::Status(401, "log in\n"), {{"WWW-Authenticate", "Basic realm=\"test\""}});
    };
    m_server.On("/a", guarded);
    m_server.On("/b", guarded);
    QUrl withLogin(m_server.Url("/a"));
    withLogin.setUserInfo(QStringLiteral("user:secret"));

    const std::optional<AttemptResult> first = Run(withLogin);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, Kind::Complete) << first->errorText.toStdString();
    EXPECT_EQ(FileBytes(), QByteArray("private"));
    const std::vector<Brenvik::Test::HttpRequest> asked = m_server.Requests("/a");
    // Two requests in one attempt: the first is met with the challenge, the second answers it.
    ASSERT_EQ(asked.size(), 2u) << "asked without the login first, then with it";
    EXPECT_FALSE(asked[0].HasHeader("Authorization")) << "sent before the server asked";
    EXPECT_EQ(asked[1].Header("Authorization"), basic);

    m_results.clear();
    // This URL has no login, so the 401 must stand. A login left over from the first attempt would
    // show here as an Authorization header or as a success.
    const std::optional<AttemptResult> second = Run(QUrl(m_server.Url("/b")));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, Kind::Failed);
    EXPECT_EQ(second->httpStatus, 401);
    EXPECT_EQ(second->reason.category, Category::HttpStatus);
    for (const Brenvik::Test::HttpRequest& request : m_server.Requests("/b"))
        EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
    // Proves that the connection really was reused; on a fresh one the check above would say
    // little about what a connection carries over.
    EXPECT_EQ(m_server.ConnectionCount(), 1u) << "both went over one connection";
    // Error texts end up where people read them, so the password must not appear there.
    EXPECT_FALSE(second->errorText.contains(QStringLiteral("secret")));
}

TEST_F(CurlAttemptTest, TheHostsExtraAuthorityIsTrustedBesideTheSystemsAndNoOtherIs)
{
    BRENVIK_REQUIRE_NGINX_TLS();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    {
        // In a block of its own, so the file is closed and its bytes are on disk before the server
        // starts to serve them.
        QFile file(root.path() + "/a.bin");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("over tls");
    }
    Brenvik::Test::NginxServer::Options options;
    options.tls = true;
    Brenvik::Test::NginxServer nginx(root.path(), options);
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();
    // Must come before the first Run, which makes the session and hands it this list.
    m_extraCa = QStringList{nginx.CaCertificateFile()};

    const std::optional<AttemptResult> trusted = Run(QUrl(nginx.HttpsUrl("/a.bin")));
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->kind, Kind::Complete) << trusted->errorText.toStdString();
    EXPECT_EQ(FileBytes(), QByteArray("over tls"));

    m_results.clear();
    // Same session, same extra authority: trusting one more must not amount to accepting any
    // certificate.
    const std::optional<AttemptResult> untrusted = Run(QUrl(nginx.UntrustedHttpsUrl("/a.bin")));
    ASSERT_TRUE(untrusted);
    EXPECT_EQ(untrusted->kind, Kind::Failed);
    EXPECT_EQ(untrusted->reason.category, Category::Tls) << untrusted->errorText.toStdString();
    EXPECT_FALSE(untrusted->transient) << "a later attempt meets the same certificate";
}

} // namespace
} // namespace Brenvik::Util
