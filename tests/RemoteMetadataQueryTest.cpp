// The asynchronous metadata query: one row per kind of answer, each awaited from the event loop.
#include "DownloadManager/RemoteMetadataQuery.h"
#include "tests/support/PrintQString.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Brenvik::Test::HttpResponse;
using Brenvik::Util::RemoteMetadataQuery;

// One row of the table below: the answers the server is given, the query's arguments and the
// results expected of it. A size of -1 stands for no size known and a status of 0 for no HTTP
// answer at all.
struct QueryCase {
    const char* name;
    std::vector<std::pair<std::string, HttpResponse>> routes;
    std::string start; // path asked for; "{refused}" for an address nobody listens at, or a whole URL
    int maxRedirects;
    int timeoutMs;
    RemoteMetadataQuery::Outcome outcome;
    int httpStatus;
    qint64 size;
    int redirects;
};

// The date is the one an Ok row's lastModified() is compared with, so the header and that
// comparison have to change together.
HttpResponse Dated(std::string body)
{
    return HttpResponse::Ok(std::move(body), {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}});
}

HttpResponse Silent()
{
    HttpResponse response;
    response.end = HttpResponse::End::NoResponse;
    return response;
}

class RemoteMetadataQueryTest : public testing::TestWithParam<QueryCase> {
protected:
    // Turns a row's start into a URL. A path goes to the fixture's server, whose address is known
    // only at run time.
    QUrl Start(const std::string& start)
    {
        if (start == "{refused}") {
            // Port 0 lets the system pick a free port. Closing the socket leaves that port without
            // a listener, so a connection to it is refused at once instead of timing out.
            QTcpServer closed;
            EXPECT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
            const quint16 port = closed.serverPort();
            closed.close();
            return QUrl(QString("http://127.0.0.1:%1/f").arg(port));
        }
        if (start.rfind("/", 0) != 0)
            return QUrl(QString::fromStdString(start));
        return QUrl(server.Url(start));
    }

    Brenvik::Test::TestHttpServer server;
};

TEST_P(RemoteMetadataQueryTest, TellsWhatTheServerAnswered)
{
    const QueryCase& c = GetParam();
    for (const auto& [path, response] : c.routes) {
        // The rows are const and their redirects cannot know the server's address. The copy gets
        // it filled in: "{base}/r2" loses its six leading characters and becomes the server's URL
        // for /r2.
        HttpResponse r = response;
        for (auto& [name, value] : r.headers) {
            if (name == "Location" && value.rfind("{base}", 0) == 0)
                value = server.Url(value.substr(6)).toStdString();
        }
        server.On(path, r);
    }
    RemoteMetadataQuery query;
    // The spy has to be connected before Start. Its wait() sees only signals that arrive during
    // the wait, so a Finished sent from inside Start would be counted below but not waited for.
    QSignalSpy finished(&query, &RemoteMetadataQuery::Finished);
    // The thread's own timers keep running while the query waits.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(5);

    query.Start(Start(c.start), c.timeoutMs, c.maxRedirects);
    // Only a URL that is not HTTP may be settled without a running request; its Finished still has
    // to come later, from the event loop.
    EXPECT_TRUE(query.isRunning() || c.outcome == RemoteMetadataQuery::NotHttp);
    EXPECT_EQ(finished.count(), 0) << "reported from inside Start";
    ASSERT_TRUE(finished.wait(Brenvik::Test::kWaitMs)) << "no result";
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).value<RemoteMetadataQuery::Outcome>(), c.outcome) << query.message().toStdString();
    EXPECT_EQ(query.outcome(), c.outcome);
    EXPECT_EQ(query.httpStatus(), c.httpStatus);
    EXPECT_EQ(query.size(), c.size);
    EXPECT_EQ(query.redirects(), c.redirects);
    EXPECT_FALSE(query.isRunning());
    if (c.outcome == RemoteMetadataQuery::Ok)
        EXPECT_EQ(query.lastModified(), QDateTime(QDate(2015, 10, 21), QTime(7, 28), Qt::UTC));
    else
        EXPECT_FALSE(query.message().isEmpty());
    // The silent row waits 300 ms against a 5 ms ticker, so a query that blocked the thread would
    // leave ticks at 0.
    if (c.outcome == RemoteMetadataQuery::TimedOut) {
        EXPECT_GT(ticks, 0) << "the thread's event loop did not run while the query waited";
    }
    // The refused and ftp rows never reach this server, so only rows that start with a path have a
    // request to look at.
    if (c.start.rfind("/", 0) == 0) {
        ASSERT_FALSE(server.Requests().empty());
        EXPECT_EQ(server.Requests().at(0).method, "HEAD");
    }
}

// With a limit of 1, TooManyRedirects follows /r1 and stops at the 302 from /r2, so it reports
// status 302 and one redirect. NotFound registers no route and relies on the server's 404.
INSTANTIATE_TEST_SUITE_P(
    Answers, RemoteMetadataQueryTest,
    testing::Values(
        QueryCase{"Ok", {{"/f", Dated(std::string(1234, 'x'))}}, "/f", 5, 10000, RemoteMetadataQuery::Ok, 200, 1234, 0},
        QueryCase{"NotFound", {}, "/missing", 5, 10000, RemoteMetadataQuery::HttpError, 404, -1, 0},
        QueryCase{"ServerError", {{"/f", HttpResponse::Status(503)}}, "/f", 5, 10000, RemoteMetadataQuery::HttpError,
                  503, -1, 0},
        QueryCase{"Refused", {}, "{refused}", 5, 10000, RemoteMetadataQuery::ConnectionRefused, 0, -1, 0},
        QueryCase{"TimedOut", {{"/f", Silent()}}, "/f", 5, 300, RemoteMetadataQuery::TimedOut, 0, -1, 0},
        QueryCase{"RedirectFollowed",
                  {{"/r1", HttpResponse::Redirect(302, "{base}/r2")},
                   {"/r2", HttpResponse::Redirect(301, "/f")}, // relative: resolved against /r2
                   {"/f", Dated("abc")}},
                  "/r1", 5, 10000, RemoteMetadataQuery::Ok, 200, 3, 2},
        QueryCase{"TooManyRedirects",
                  {{"/r1", HttpResponse::Redirect(302, "{base}/r2")}, {"/r2", HttpResponse::Redirect(302, "{base}/f")}},
                  "/r1", 1, 10000, RemoteMetadataQuery::TooManyRedirects, 302, -1, 1},
        QueryCase{"NotHttpScheme", {}, "ftp://127.0.0.1/f", 5, 10000, RemoteMetadataQuery::NotHttp, 0, -1, 0}),
    [](const testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

TEST(RemoteMetadataQueryRestart, AStartWhileRunningReportsOnlyTheNewQuery)
{
    Brenvik::Test::TestHttpServer server;
    HttpResponse silent;
    silent.end = HttpResponse::End::NoResponse;
    server.On("/slow", silent);
    server.On("/f", Dated("12345"));
    RemoteMetadataQuery query;
    QSignalSpy finished(&query, &RemoteMetadataQuery::Finished);
    query.Start(QUrl(server.Url("/slow")), 10000);
    // Makes sure the first request is really held by the server, so the second Start interrupts a
    // query in flight.
    ASSERT_TRUE(server.WaitForHeld(1));
    query.Start(QUrl(server.Url("/f")), 10000);
    ASSERT_TRUE(finished.wait(Brenvik::Test::kWaitMs));
    // Gives a late Finished of the abandoned query time to arrive before the count is taken.
    Brenvik::Test::DrainEvents(10);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(query.outcome(), RemoteMetadataQuery::Ok);
    EXPECT_EQ(query.size(), 5);
    server.ReleaseStalls();
}

} // namespace
