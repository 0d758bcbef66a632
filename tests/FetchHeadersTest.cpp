// Request headers a host adds: what the library lets through, what it keeps for itself, and that
// they reach the server on the downloader's GET and the metadata query's HEAD.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/ExtraRequestHeaders.h"
#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

namespace {

using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::RecordingObserver;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::ExtraRequestHeaders;

// Each row works on a fresh ExtraRequestHeaders, so a refused header must both return false and
// leave nothing in the list. The rows "user-agent" and "IF-NONE-MATCH" show that the names the
// library keeps for itself are matched without regard to case.
TEST(ExtraRequestHeaders, KeepsTheLibrarysOwnHeadersAndRefusesBrokenOnes)
{
    struct Case {
        QByteArray name;
        QByteArray value;
        bool accepted;
    };
    // An empty value is accepted, an empty name is not. The X-Nul value is given its length of 3,
    // since a plain literal would end at the NUL and arrive as the harmless "a".
    const Case cases[] = {
        {"Authorization", "Bearer abc", true},
        {"X-Trace-Id", "", true},
        {"user-agent", "other", false},
        {"If-Modified-Since", "Thu, 01 Jan 2015 00:00:00 GMT", false},
        {"IF-NONE-MATCH", "\"x\"", false},
        {"Range", "bytes=0-10", false},
        {"Accept-Encoding", "gzip", false},
        {"Content-Length", "5", false},
        {"Transfer-Encoding", "chunked", false},
        {"X-Split", "a\r\nInjected: yes", false},
        {"X-Nul", QByteArray("a\0b", 3), false},
        {"Bad Name", "x", false},
        {"Bad:Name", "x", false},
        {"", "x", false},
    };
    for (const Case& c : cases) {
        ExtraRequestHeaders headers;
        EXPECT_EQ(headers.Set(c.name, c.value), c.accepted) << c.name.constData();
        EXPECT_EQ(headers.Headers().size(), c.accepted ? 1 : 0) << c.name.constData();
    }

    ExtraRequestHeaders headers;
    ASSERT_TRUE(headers.Set("Cookie", "a=1"));
    ASSERT_TRUE(headers.Set("X-Two", "2"));
    // The lookup ignores case here too: "cookie" finds "Cookie", which keeps its first spelling
    // and its place before X-Two and takes only the new value.
    ASSERT_TRUE(headers.Set("cookie", "b=2"));
    const QList<ExtraRequestHeaders::Header> expected = {{"Cookie", "b=2"}, {"X-Two", "2"}};
    EXPECT_EQ(headers.Headers(), expected) << "a name given again replaces its value in place";
}

TEST(ExtraRequestHeaders, ReachTheServerOnTheDownloadAndTheMetadataQuery)
{
    TestHttpServer server;
    server.On("/f.txt", HttpResponse::Ok("body", {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));

    ExtraRequestHeaders headers;
    ASSERT_TRUE(headers.Set("Authorization", "Bearer abc"));
    ASSERT_TRUE(headers.Set("X-Trace-Id", "42"));

    // The downloader holds a plain pointer to the observer. Declared first, the observer is
    // destroyed last, also when an ASSERT leaves the test early.
    RecordingObserver observer;
    auto downloader =
        Brenvik::Util::CreateDefaultDownloader(&observer, std::make_shared<FakeConnectionChecker>(), headers);
    downloader->Download(server.Url("/f.txt"), "agent/1", QString(), 0);
    ASSERT_TRUE(WaitFor([&] { return !observer.Finishes().empty(); })) << "the download finished";
    downloader.reset();

    const auto metadata = Brenvik::Util::GetUrlRemoteMetadata(server.Url("/f.txt"), 10000, 5, "head-agent/2", headers);
    // A valid time shows that the HEAD was answered and its Last-Modified parsed, not only that a
    // request went out.
    EXPECT_TRUE(metadata.lastModified.isValid());

    const auto requests = server.Requests();
    // The download has finished before the query starts, so the order is fixed: GET first, HEAD
    // second. The count must be asserted because the loop indexes both entries.
    ASSERT_EQ(requests.size(), 2u);
    const std::pair<const char*, const char*> agents[] = {{"GET", "agent/1"}, {"HEAD", "head-agent/2"}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(requests[i].method);
        EXPECT_EQ(requests[i].method, agents[i].first);
        EXPECT_EQ(requests[i].Header("Authorization"), "Bearer abc");
        EXPECT_EQ(requests[i].Header("X-Trace-Id"), "42");
        EXPECT_EQ(requests[i].Header("User-Agent"), agents[i].second);
        EXPECT_EQ(requests[i].Header("Accept-Encoding"), "identity") << "the library's own header stays";
        EXPECT_FALSE(requests[i].HasHeader("If-Modified-Since")) << "no cached copy was named";
    }
}

} // namespace
