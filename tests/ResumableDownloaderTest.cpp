#include "tests/support/TestHttpServer.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::RangeResponse;

HttpRequest Get(std::vector<std::pair<std::string, std::string>> headers)
{
    HttpRequest request;
    request.method = "GET";
    request.target = request.path = "/f";
    request.headers = std::move(headers);
    return request;
}

// The test server's range answers are what the downloader's tests rely on, so they are checked
// against the cases a resuming client meets.
TEST(RangeResponseTest, AnswersRangesAsARangeServerDoes)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> request;
        bool honourRanges;
        int status;
        std::string body;
        std::string contentRange;
    };
    const std::string file = "0123456789";
    const std::vector<Case> cases = {
        {"no range", {}, true, 200, file, ""},
        {"from the middle", {{"Range", "bytes=4-"}}, true, 206, "456789", "bytes 4-9/10"},
        {"last byte", {{"Range", "bytes=9-"}}, true, 206, "9", "bytes 9-9/10"},
        {"at the end", {{"Range", "bytes=10-"}}, true, 416, "", "bytes */10"},
        {"matching etag", {{"Range", "bytes=4-"}, {"If-Range", "\"v1\""}}, true, 206, "456789", "bytes 4-9/10"},
        {"matching date", {{"Range", "bytes=4-"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, true, 206,
         "456789", "bytes 4-9/10"},
        {"changed file", {{"Range", "bytes=4-"}, {"If-Range", "\"v0\""}}, true, 200, file, ""},
        {"closed range", {{"Range", "bytes=4-5"}}, true, 200, file, ""},
        {"ranges ignored", {{"Range", "bytes=4-"}}, false, 200, file, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response = RangeResponse(
            Get(c.request), file, {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}},
            c.honourRanges);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        std::string contentRange;
        bool etag = false;
        for (const auto& h : response.headers) {
            if (h.first == "Content-Range")
                contentRange = h.second;
            etag = etag || (h.first == "ETag" && h.second == "\"v1\"");
        }
        EXPECT_EQ(contentRange, c.contentRange);
        EXPECT_TRUE(etag);
    }
}

} // namespace
