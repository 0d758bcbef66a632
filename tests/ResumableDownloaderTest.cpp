/*
 * Runs the resumable downloader against a loopback HTTP server, and in two tests against nginx,
 * and judges it by its finish report, the bytes on disk and the requests the server saw. A test
 * registers an answer for a path, builds a downloader with Make, starts it and turns the event
 * loop until the observer holds a finish. Most answers depend on whether the request has a Range
 * header, so a first request can be cut short and its continuation served. The fixture's server,
 * log and observer live through all rows of a table, so rows use their own paths or clear the
 * recorded state first. Retry waits go through a hook that records the wait due and returns a
 * short one.
 */
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"

#include "DownloadManager/DownloadManager.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/TestTransport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::LogCapture;
using Brenvik::Test::RecordingObserver;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadReason;
using Brenvik::Util::IDownloadStatusSource;
using Brenvik::Util::ResumableDownloaderOptions;
using Brenvik::Util::ResumableDownloaderQt;
namespace ResultCode = Brenvik::Util::ResultCode;

using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::RangeResponse;

// Builds a request by hand so that RangeResponse can be checked without a connection. Target and
// path are the same because there is no query string.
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
    // The file has 10 bytes, so a range from 9 brings one byte and a range from 10 has nothing
    // left and gets a 416 that still tells the total. If-Range matches by ETag or by date; when it
    // does not match, the whole file comes with 200. A closed range such as 4-5 is answered like
    // no range at all.
    const std::vector<Case> cases = {
        {"no range", {}, true, 200, file, ""},
        {"from the middle", {{"Range", "bytes=4-"}}, true, 206, "456789", "bytes 4-9/10"},
        {"last byte", {{"Range", "bytes=9-"}}, true, 206, "9", "bytes 9-9/10"},
        {"at the end", {{"Range", "bytes=10-"}}, true, 416, "", "bytes */10"},
        {"matching etag", {{"Range", "bytes=4-"}, {"If-Range", "\"v1\""}}, true, 206, "456789", "bytes 4-9/10"},
        {"matching date",
         {{"Range", "bytes=4-"}, {"If-Range", "Mon, 01 Jan 2024 00:00:00 GMT"}},
         true,
         206,
         "456789",
         "bytes 4-9/10"},
        {"changed file", {{"Range", "bytes=4-"}, {"If-Range", "\"v0\""}}, true, 200, file, ""},
        {"closed range", {{"Range", "bytes=4-5"}}, true, 200, file, ""},
        {"ranges ignored", {{"Range", "bytes=4-"}}, false, 200, file, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse response =
            RangeResponse(Get(c.request), file,
                          {{"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}}, c.honourRanges);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Stays empty when the answer has no Content-Range, which is what the 200 rows expect.
        std::string contentRange;
        bool etag = false;
        for (const auto& h : response.headers) {
            if (h.first == "Content-Range")
                contentRange = h.second;
            etag = etag || (h.first == "ETag" && h.second == "\"v1\"");
        }
        EXPECT_EQ(contentRange, c.contentRange);
        // The validators belong on each kind of answer, the 416 included, since the downloader
        // compares them there too.
        EXPECT_TRUE(etag);
    }
}

// Makes letters that depend only on the seed and the position: with 'a', byte 0 is 'a', byte 1 is
// 'h' and byte 4 is 'c'. The i / 251 term shifts the pattern from block to block, so bytes written
// at a wrong offset show up. Seeds 'a' and 'A' share no byte value, so a splice of two versions
// cannot pass for either, and a shorter body is a prefix of a longer one with the same seed.
std::string Body(std::size_t size, char seed)
{
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return body;
}

// A file that cannot be opened gives a text no body contains, so it does not compare equal to an
// empty one.
std::string ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<missing>");
}

// The two versions differ in both ETag and date, and tests that need just one of them pick it by
// index: 0 is the ETag, 1 the Last-Modified.
const std::vector<std::pair<std::string, std::string>> kValidatorsV1 = {
    {"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
const std::vector<std::pair<std::string, std::string>> kValidatorsV2 = {
    {"ETag", "\"v2\""}, {"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}};

// A downloader against the loopback server, with every retry wait recorded and made short.
class ResumableDownloaderTest : public testing::Test {
protected:
    // On Unix, Qt takes its temporary path from TMPDIR, so pointing it at m_tmp keeps files made
    // there inside the test's own directory, which is removed with the fixture. The variable
    // belongs to the whole process, hence the old value is kept for TearDown.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        m_checker = std::make_shared<FakeConnectionChecker>();
    }
    // On a failure, prints the log, the requests and the finish reports, which together tell which
    // attempt went wrong. This has to come before the downloader is destroyed and while the
    // recorded state still exists.
    void TearDown() override
    {
        if (HasFailure()) {
            for (const std::string& line : m_log.Texts())
                std::cerr << "  log: " << line << "\n";
            for (const auto& request : m_server.Requests())
                std::cerr << "  request: " << request.method << " " << request.target << " range ["
                          << request.Header("Range") << "] if-range [" << request.Header("If-Range") << "]\n";
            for (const auto& r : m_observer.Finishes())
                std::cerr << "  finish: code " << r.result.code << " " << r.result.filename.toStdString() << " "
                          << DownloadReason::CategoryName(r.reason.category) << " " << r.reason.httpStatus << " "
                          << r.reason.message.toStdString() << "\n";
        }
        // The downloader goes first, while the observer, the checker and the server it works with
        // are still there, and before TMPDIR changes back.
        m_downloader.reset();
        qputenv("TMPDIR", m_oldTmpDir);
    }

    // Builds the downloader under test, replacing the one of an earlier row. The options come by
    // value, so setting the transport here does not touch the caller's copy, which some tests use
    // again for a second run.
    void Make(ResumableDownloaderOptions options)
    {
        options.transport = Brenvik::Test::TestTransport();
        m_downloader = std::make_unique<ResumableDownloaderQt>(&m_observer, m_checker, options, nullptr);
        // Looks m_downloader up at the time of the call, so it follows a replacement made by a
        // later Make.
        m_observer.reasonOfFinish = [this] { return m_downloader->FinishReason(); };
        // The downloader passes in the wait it worked out and sleeps for the one returned.
        // Recording the first and returning 1 ms lets tests check back-off without living through
        // it. A test that needs a real wait installs its own function after Make.
        m_downloader->SetRetryDelayFunc([this](std::chrono::milliseconds due) {
            m_delays.push_back(due);
            if (onDelay)
                onDelay();
            return 1ms;
        });
    }

    void Start(const std::string& path) { m_downloader->Download(m_server.Url(path), "test-agent", {}, 0); }

    // Turns the event loop until a finish is recorded. The observer keeps its reports, so a test
    // with several rows must clear them first or this returns at once with the previous row's
    // finish.
    bool WaitForFinish()
    {
        return WaitFor([&] { return !m_observer.Finishes().empty(); });
    }

    // Lists one entry per request for the path, with an empty string where there was no Range
    // header. A cut download that is continued once gives "" and then "bytes=100000-".
    std::vector<std::string> Ranges(const std::string& path) const
    {
        std::vector<std::string> ranges;
        for (const auto& request : m_server.Requests(path))
            ranges.push_back(request.Header("Range"));
        return ranges;
    }

    // Declared first and therefore destroyed last, after the members that may still have files
    // open in it.
    QTemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server;
    LogCapture m_log;
    RecordingObserver m_observer;
    std::shared_ptr<FakeConnectionChecker> m_checker;
    std::unique_ptr<ResumableDownloaderQt> m_downloader;
    std::vector<std::chrono::milliseconds> m_delays; // each retry's due wait, in order
    std::function<void()> onDelay;                   // runs as each retry is scheduled
};

// One row: how the server answers each request for its path, and how the download ends. Qt may
// send a request again by itself after a connection closed early, so the answers depend on the
// request, not on how many came before, and a request repeated at once counts once.
struct AttemptCase {
    const char* name;
    // Counts the further attempts allowed after one that brought nothing; 0 makes the first
    // failure final.
    int retries;
    // Called for each request of the row's path, so it must be able to serve Qt's own repeats as
    // well as the downloader's attempts.
    std::function<HttpResponse(const HttpRequest&)> answer;
    int code;
    std::string file; // the finished file's bytes; empty: not checked
    // The Range header of each request that had one, in order; the first request never has one.
    testing::Matcher<std::vector<std::string>> ranges;
    // None where the download is written, otherwise the failure's kind.
    DownloadReason::Category category;
};

// A reset drops what the client had not read yet, so the resume point is only bounded by the cut.
testing::Matcher<std::string> ResumedUpTo(std::size_t cut)
{
    // With a cut of 100000, "bytes=100000-" and "bytes=65536-" pass, while "bytes=0-" and
    // "bytes=100001-" do not. The check of the last character is needed because sscanf does not
    // report whether the dash after the number matched, and it rules out a closed range. An empty
    // string fails at sscanf, before back() is called on it.
    return testing::Truly([cut](const std::string& range) {
        std::size_t from = 0;
        return std::sscanf(range.c_str(), "bytes=%zu-", &from) == 1 && range.back() == '-' && from > 0 && from <= cut;
    });
}

// Changes only where and how the connection ends; status, headers and body stay those of the full
// answer. Reset may lose bytes the client has not read, Close delivers what was sent before it,
// and Stall keeps the connection open without sending more.
HttpResponse Cut(HttpResponse response, std::size_t at, HttpResponse::End end = HttpResponse::End::Reset)
{
    response.end = end;
    response.endAfterBytes = at;
    return response;
}

// Where a request's range starts; 0 without one.
std::size_t RangeStart(const HttpRequest& request)
{
    std::size_t from = 0;
    return std::sscanf(request.Header("Range").c_str(), "bytes=%zu-", &from) == 1 ? from : 0;
}

// Runs each row as a download of its own path and compares the finish code, the reason, the file
// and the distinct ranges asked for. Rows with a clean close can expect an exact offset, whereas
// rows with a reset only bound it.
TEST_F(ResumableDownloaderTest, AttemptsEndAsTheServerAllows)
{
    // Different seeds and different sizes: keeping old bytes, or an old length, after the file has
    // changed would show in the comparison.
    const std::string v1 = Body(200000, 'a');
    const std::string v2 = Body(150000, 'A');
    using Category = DownloadReason::Category;
    using testing::ElementsAre;
    using testing::IsEmpty;
    const auto close = HttpResponse::End::Close;
    // The whole file is cut at `at`; a range is answered as a range server does.
    const auto wholeCutAt = [](const std::string& body, std::size_t at,
                               HttpResponse::End end = HttpResponse::End::Reset, bool honourRanges = true) {
        // The values are captured by copy because the returned function outlives this call: it is
        // stored in the table and then in the server.
        return [body, at, end, honourRanges](const HttpRequest& request) {
            HttpResponse response = RangeResponse(request, body, kValidatorsV1, honourRanges);
            return request.HasHeader("Range") ? response : Cut(response, at, end);
        };
    };
    // Cuts the first answer by a clean close at 100000, so the client has read exactly that much
    // and the next request is "bytes=100000-". The row's own function then decides what that
    // request gets.
    const auto thenAnswer = [v1](std::function<HttpResponse(const HttpRequest&)> ranged) {
        return [v1, ranged](const HttpRequest& request) {
            return request.HasHeader("Range")
                       ? ranged(request)
                       : Cut(RangeResponse(request, v1, kValidatorsV1), 100000, HttpResponse::End::Close);
        };
    };
    // Any 503 or 500 has no body, so Qt does not send it again: a count tells the attempts apart.
    auto served = std::make_shared<std::atomic<int>>(0);
    // The outcomes fall into three groups. A lost connection or a 503 is tried again and ends with
    // the file. A 403, a 404 or a range that does not fit what was asked ends the download
    // although retries are left. A 200 in reply to a Range request replaces the bytes already
    // kept.
    const std::vector<AttemptCase> cases = {
        {"reset at half, retried", 3, wholeCutAt(v1, 100000), ResultCode::Written, v1,
         testing::AllOf(testing::Not(IsEmpty()), testing::Each(ResumedUpTo(100000))), Category::None},
        {"reset at 99 %, retried", 3, wholeCutAt(v1, 198000), ResultCode::Written, v1,
         testing::AllOf(testing::Not(IsEmpty()), testing::Each(ResumedUpTo(198000))), Category::None},
        {"reset at half without retries", 0, wholeCutAt(v1, 100000), ResultCode::NetworkFailure, "", IsEmpty(),
         Category::ConnectionReset},
        {"closed cleanly at half, retried", 3, wholeCutAt(v1, 100000, close), ResultCode::Written, v1,
         ElementsAre("bytes=100000-"), Category::None},
        {"server ignores ranges: starts again", 3,
         [v1](const HttpRequest& request) {
             // Cut every answer that starts at 0 but the last one, as a server without ranges would be.
             HttpResponse response = RangeResponse(request, v1, kValidatorsV1, false);
             // With ranges switched off, the continuation gets status 200 and all 200000 bytes.
             // Appending them to the 100000 already there would give a file of 300000.
             return request.HasHeader("Range") ? response : Cut(response, 100000, HttpResponse::End::Close);
         },
         ResultCode::Written, v1, ElementsAre("bytes=100000-"), Category::None},
        {"file changed between attempts: the new one whole", 3,
         thenAnswer([v2](const HttpRequest& request) { return RangeResponse(request, v2, kValidatorsV2); }),
         ResultCode::Written, v2, ElementsAre("bytes=100000-"), Category::None},
        {"a range that starts elsewhere fails", 3,
         thenAnswer([v1](const HttpRequest&) { return HttpResponse::Partial(v1.substr(50000), 50000, v1.size()); }),
         ResultCode::NetworkFailure, "", ElementsAre("bytes=100000-"), Category::BadResponse},
        {"a range of another total fails", 3, thenAnswer([v1](const HttpRequest&) {
             // The start is right, but the total is 200001 where the first answer gave 200000, so
             // the two parts cannot be of one file.
             return HttpResponse::Partial(v1.substr(100000), 100000, v1.size() + 1);
         }),
         ResultCode::NetworkFailure, "", ElementsAre("bytes=100000-"), Category::BadResponse},
        {"503 then the file", 3,
         [v1, served](const HttpRequest& request) {
             // The counter goes up on each request: the first one reads 0 and gets the 503, later
             // ones read 1 or more and get the file.
             return (*served)++ == 0 ? HttpResponse::Status(503, "busy") : RangeResponse(request, v1, kValidatorsV1);
         },
         ResultCode::Written, v1, IsEmpty(), Category::None},
        {"404 is not retried", 3, [](const HttpRequest&) { return HttpResponse::Status(404, "gone"); },
         ResultCode::NetworkFailure, "", IsEmpty(), Category::HttpStatus},
        {"403 is not retried", 3, [](const HttpRequest&) { return HttpResponse::Status(403, "no"); },
         ResultCode::NetworkFailure, "", IsEmpty(), Category::HttpStatus},
        {"every attempt that brings bytes starts the count again", 1,
         [v1](const HttpRequest& request) {
             // Starts at 0, 40000 and 80000 are each cut after 40000 bytes, and the one at 120000
             // runs to the end. That is three lost connections with a single retry allowed, which
             // works only because bytes received reset the count.
             HttpResponse response = RangeResponse(request, v1, kValidatorsV1);
             return RangeStart(request) < 120000 ? Cut(response, 40000, HttpResponse::End::Close) : response;
         },
         ResultCode::Written, v1, ElementsAre("bytes=40000-", "bytes=80000-", "bytes=120000-"), Category::None},
        {"the whole file at once", 3,
         [v1](const HttpRequest& request) { return RangeResponse(request, v1, kValidatorsV1); }, ResultCode::Written,
         v1, IsEmpty(), Category::None},
    };
    for (const AttemptCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        *served = 0;
        // The row's index, taken from its address in the vector, gives a path like /f0.bin. The
        // server is shared by the rows, so separate paths keep their requests apart.
        const std::string path = "/f" + std::to_string(&c - cases.data()) + ".bin";
        m_server.On(path, c.answer);
        ResumableDownloaderOptions options;
        options.retries = c.retries;
        Make(options);
        Start(path);
        ASSERT_TRUE(WaitForFinish());
        // Lets a second finish or a stray attempt show itself before the reports are counted.
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
        EXPECT_EQ(finish.result.code, c.code);
        EXPECT_EQ(finish.reason.category, c.category) << finish.reason.message.toStdString();
        if (!c.file.empty()) {
            // The finished file is named after the last part of the URL: /f0.bin gives f0.bin.
            EXPECT_EQ(QFileInfo(finish.result.filename).fileName().toStdString(), path.substr(1));
            const std::string got = ReadFile(finish.result.filename);
            EXPECT_EQ(got.size(), c.file.size());
            // Compared as a bool so that a failure prints one line and not 200000 bytes twice.
            EXPECT_TRUE(got == c.file) << "the file differs from the server's";
        }
        const std::vector<HttpRequest> requests = m_server.Requests(path);
        ASSERT_FALSE(requests.empty());
        EXPECT_FALSE(requests.front().HasHeader("Range"));
        // Collects the attempts' ranges. Two equal ones in a row count once, because a real
        // further attempt would start later, or not at all.
        std::vector<std::string> ranges;
        for (const HttpRequest& request : requests) {
            // A repeat is Qt's own, not an attempt of the downloader.
            if (!request.HasHeader("Range") || (!ranges.empty() && ranges.back() == request.Header("Range")))
                continue;
            ranges.push_back(request.Header("Range"));
            // The first answer is always version 1: every range must be tied to it.
            EXPECT_EQ(request.Header("If-Range"), "\"v1\"");
        }
        EXPECT_THAT(ranges, c.ranges);
    }
}

// Two retries after the first attempt make three requests, since an answer of 500 brings no bytes
// that could reset the count. The reason reported is that of the last attempt.
TEST_F(ResumableDownloaderTest, RetriesEndWhenAttemptsInARowBringNothing)
{
    m_server.On("/r", HttpResponse::Status(500));
    ResumableDownloaderOptions options;
    options.retries = 2;
    Make(options);
    Start("/r");
    ASSERT_TRUE(WaitForFinish());
    Brenvik::Test::DrainEvents();
    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::NetworkFailure);
    EXPECT_EQ(m_observer.Finishes().front().reason.httpStatus, 500);
    EXPECT_EQ(m_server.RequestCount(), 3u);
    EXPECT_EQ(m_downloader->Attempts(), 3);
}

// Pauses a transfer at a known byte and checks that nothing moves while it is paused, then that
// Resume asks only for the remainder, tied to the version already on disk.
TEST_F(ResumableDownloaderTest, PauseKeepsThePartFileAndResumeAsksForTheRest)
{
    const std::string body = Body(300000, 'a');
    std::atomic<int> count{0};
    m_server.On("/p.bin", [&](const HttpRequest& request) {
        HttpResponse response = RangeResponse(request, body, kValidatorsV1);
        // Sends 120000 of 300000 bytes and then holds the connection open, so the download is
        // still receiving when Pause comes.
        return request.HasHeader("Range") ? response : Cut(response, 120000, HttpResponse::End::Stall);
    });
    Make({});
    Start("/p.bin");
    // Turning the event loop: a transport on this thread sends nothing while it is blocked.
    ASSERT_TRUE(WaitFor([&] { return m_server.WaitForHeld(1, 0ms); }));
    // Waiting for all the bytes that were sent makes the resume offset exact; pausing earlier
    // would leave it to chance.
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 120000; }));

    m_downloader->Pause();
    m_downloader->Pause(); // while paused: nothing
    // The log line is the sign that the pause has taken effect, so the baseline below is taken
    // after the last report of the running transfer.
    ASSERT_TRUE(WaitFor([&] { return m_log.CountPrefix(google::GLOG_INFO, "Paused ") > 0; }));
    const std::size_t progressAtPause = m_observer.reports.size();
    Brenvik::Test::DrainEvents(20);
    EXPECT_EQ(m_observer.reports.size(), progressAtPause) << "no report while paused";
    // Still the first request only: the pause has not led to a new attempt.
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_EQ(m_downloader->GetDownloadedSize(), 120000);

    m_downloader->Resume();
    m_downloader->Resume(); // while running: nothing
    ASSERT_TRUE(WaitForFinish());
    Brenvik::Test::DrainEvents();
    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
    EXPECT_EQ(finish.result.code, ResultCode::Written);
    EXPECT_TRUE(ReadFile(finish.result.filename) == body) << "the file differs from the server's";
    // Two requests for two Resume calls: the second call must not start another transfer beside
    // the first.
    EXPECT_THAT(Ranges("/p.bin"), testing::ElementsAre("", "bytes=120000-"));
    EXPECT_EQ(m_server.Requests("/p.bin").back().Header("If-Range"), "\"v1\"");
    // Progress counts the kept bytes as well, so a resumed download still ends at 1.0 of the whole
    // file.
    EXPECT_DOUBLE_EQ(m_observer.Fractions().back(), 1.0);
}

// A paused download has no transfer whose end could report it, so Cancel has to bring about the
// finish itself, and a second Cancel must not add another. The part file stays, with the 100000
// bytes received.
TEST_F(ResumableDownloaderTest, CancelWhilePausedEndsOnceWithThePartFile)
{
    const std::string body = Body(300000, 'a');
    m_server.On("/c.bin", Cut(HttpResponse::Ok(body), 100000, HttpResponse::End::Stall));
    Make({});
    Start("/c.bin");
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 100000; }));
    m_downloader->Pause();
    ASSERT_TRUE(WaitFor([&] { return m_log.CountPrefix(google::GLOG_INFO, "Paused ") > 0; }));
    m_downloader->Cancel();
    m_downloader->Cancel();
    ASSERT_TRUE(WaitForFinish());
    Brenvik::Test::DrainEvents(20);
    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::Cancelled);
    EXPECT_EQ(ReadFile(m_observer.Finishes().front().result.filename), body.substr(0, 100000));
    EXPECT_EQ(m_server.RequestCount(), 1u);
}

// Wherever a Cancel finds the download between attempts, one report ends it, with code 2.
TEST_F(ResumableDownloaderTest, CancelBetweenAttemptsEndsOnceWithCodeTwo)
{
    using Phase = IDownloadStatusSource::Phase;
    const std::string body = Body(300000, 'a');
    struct Case {
        const char* name;
        std::function<void()> stop; // brings the download to where Cancel finds it
        Phase phase;                // and that place's phase
    };
    // The first row needs no step of its own: its connection is reset, and the loop has already
    // waited for the retry phase by the time stop runs.
    const std::vector<Case> cases = {
        {"waiting to retry", [] {}, Phase::WaitingToRetry},
        {"paused", [this] { m_downloader->Pause(); }, Phase::Paused},
        {"paused while waiting to retry", [this] { m_downloader->Pause(); }, Phase::Paused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        const std::string path = "/cancel" + std::to_string(&c - cases.data());
        // Only the second row pauses a live transfer. The other two lose their connection first
        // and are then caught in the wait.
        const bool waits = &c != &cases[1];
        // A reset after 100000 bytes, so the next attempt waits; or a stall to pause in.
        m_server.On(path, Cut(HttpResponse::Ok(body), 100000, waits ? HttpResponse::End::Reset : HttpResponse::End::Stall));
        Make({});
        // Replaces the 1 ms hook from Make. With a minute to wait, the retry cannot start before
        // Cancel arrives.
        m_downloader->SetRetryDelayFunc([](std::chrono::milliseconds) { return std::chrono::milliseconds(60000); });
        std::vector<Phase> phases;
        // Reads the status inside the callback, so each entry is the phase as it was at that
        // change.
        m_downloader->SetStatusChangedCallback([&] { phases.push_back(m_downloader->CurrentStatus().phase); });
        Start(path);
        if (waits) {
            ASSERT_TRUE(WaitFor([&] { return m_downloader->CurrentStatus().phase == Phase::WaitingToRetry; }));
            const IDownloadStatusSource::Status status = m_downloader->CurrentStatus();
            EXPECT_TRUE(status.nextAttemptAt.isValid());
            // The time told follows the wait the hook returned, about 60 s ahead. Checking for 30
            // s leaves room for a slow machine.
            EXPECT_GT(status.nextAttemptAt, QDateTime::currentDateTimeUtc().addSecs(30));
        } else {
            ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 100000; }));
        }
        c.stop();
        // The phase is awaited, not read once, because a pause need not have taken effect when
        // Pause returns.
        ASSERT_TRUE(WaitFor([&] { return m_downloader->CurrentStatus().phase == c.phase; }));
        m_downloader->Cancel();
        m_downloader->Cancel();
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents(20);
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::Cancelled);
        EXPECT_EQ(m_downloader->CurrentStatus().phase, Phase::Ended);
        EXPECT_EQ(phases.back(), Phase::Ended);
        // Qt 5 may send a request again by itself after a reset; no attempt of ours followed.
        EXPECT_EQ(m_downloader->Attempts(), 1);
    }
}

// Records the status at each change of a download that is cut once. The expected sequence is
// complete, so an additional or missing notification fails the test as well.
TEST_F(ResumableDownloaderTest, TheStatusFollowsEachPhaseAndCountsTheBytesKeptFromEarlierAttempts)
{
    using Phase = IDownloadStatusSource::Phase;
    const std::string body = Body(300000, 'a');
    m_server.On("/s.bin", [&](const HttpRequest& request) {
        HttpResponse response = RangeResponse(request, body, kValidatorsV1);
        return request.HasHeader("Range") ? response : Cut(response, 100000, HttpResponse::End::Close);
    });
    Make({});
    // Before Download the phase is Idle, and the ability to pause can already be read.
    EXPECT_EQ(m_downloader->CurrentStatus().phase, Phase::Idle);
    EXPECT_TRUE(m_downloader->CurrentStatus().canPause);
    std::vector<IDownloadStatusSource::Status> seen;
    m_downloader->SetStatusChangedCallback([&] { seen.push_back(m_downloader->CurrentStatus()); });
    Start("/s.bin");
    ASSERT_TRUE(WaitForFinish());
    std::vector<Phase> phases;
    for (const auto& status : seen)
        phases.push_back(status.phase);
    EXPECT_THAT(phases, testing::ElementsAre(Phase::Connecting, Phase::Receiving, Phase::WaitingToRetry,
                                             Phase::Connecting, Phase::Receiving, Phase::Ended));
    // Guards the indexing below: entry 2 is the wait for the retry and entry 3 the second attempt
    // connecting.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_TRUE(seen[2].nextAttemptAt.isValid());
    EXPECT_EQ(seen[2].bytesReceived, 100000) << "what the first attempt kept";
    // The planned time is cleared once the attempt it announced has begun.
    EXPECT_FALSE(seen[3].nextAttemptAt.isValid());
    const IDownloadStatusSource::Status end = m_downloader->CurrentStatus();
    // The 100000 bytes of the first attempt and the 200000 of the second are told as one sum.
    EXPECT_EQ(end.bytesReceived, 300000);
    EXPECT_EQ(end.bytesTotal, 300000);
}

// Separates the limit on one attempt from the limit on the whole run. Running out of the first is
// a failure that may be retried; running out of the second ends the download, whether it is
// waiting for an answer or for a retry.
TEST_F(ResumableDownloaderTest, TimeLimitsEndAnAttemptOrTheWholeDownload)
{
    struct Case {
        const char* name;
        // 0 switches this limit off for the row, and the same holds for maxTimeMs.
        int connectTimeoutMs;
        int maxTimeMs;
        int retries;
        std::chrono::milliseconds retryWait;
        std::size_t requests;
        const char* says;
    };
    // In the last row the first attempt gives up at 100 ms and the retry is due a minute later, so
    // the 300 ms limit falls inside the wait and the server sees one request although three
    // retries are allowed.
    const Case cases[] = {
        {"no answer, retried", 100, 0, 1, 1ms, 2, "no answer within 0.1 s"},
        {"the whole download, while it waits for an answer", 0, 200, 1, 1ms, 1, "longer than the 0.2 s allowed"},
        {"the whole download, while it waits to retry", 100, 300, 3, 60000ms, 1, "longer than the 0.3 s allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        const std::string path = "/silent" + std::to_string(&c - cases);
        // The body is never sent: with NoResponse the server takes the request and stays silent.
        HttpResponse silent = HttpResponse::Ok("never");
        silent.end = HttpResponse::End::NoResponse;
        m_server.On(path, silent);
        ResumableDownloaderOptions options;
        options.connectTimeoutMs = c.connectTimeoutMs;
        options.maxTimeMs = c.maxTimeMs;
        options.retries = c.retries;
        Make(options);
        const std::chrono::milliseconds wait = c.retryWait;
        // Overrides the hook from Make, so this row's wait is really lived through, or cut off by
        // the limit.
        m_downloader->SetRetryDelayFunc([wait](std::chrono::milliseconds) { return wait; });
        Start(path);
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        const auto finish = m_observer.Finishes().front();
        EXPECT_EQ(finish.result.code, ResultCode::NetworkFailure);
        EXPECT_EQ(finish.reason.category, DownloadReason::Category::TimedOut) << finish.reason.message.toStdString();
        // The message has to name the limit that ended the download, since the category is
        // TimedOut in all three rows.
        EXPECT_THAT(finish.reason.message.toStdString(), testing::HasSubstr(c.says));
        EXPECT_EQ(m_server.Requests(path).size(), c.requests);
        // Lets go of the connections still held for this row before the next one begins.
        m_server.ReleaseStalls();
    }
}

// Compares the wait handed to the retry hook with the one the server asked for. A wait beyond the
// cap is not shortened to it: the download ends at once, without a retry, and the reason says why.
TEST_F(ResumableDownloaderTest, WaitsAsTheServerAsksWithinTheCap)
{
    struct Case {
        const char* name;
        int status;
        std::function<std::string()> retryAfter;
        // Bounds for the recorded wait. They are equal where the server names seconds, and unused
        // in rows that end without a retry.
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
        int code;
        std::size_t requests;
        const char* says = nullptr; // part of the failure's reason
    };
    // Returns a function so that the date is worked out when the server answers, not when the
    // table is built. The C locale supplies the English day and month names an HTTP date needs.
    const auto date = [](int secondsAhead) {
        return [secondsAhead] {
            return QLocale::c()
                .toString(QDateTime::currentDateTimeUtc().addSecs(secondsAhead), "ddd, dd MMM yyyy hh:mm:ss 'GMT'")
                .toStdString();
        };
    };
    // An HTTP date has whole seconds and some time passes before it is read, so a date 3 s ahead
    // may give less than 3000 ms. For status 500 the header's 100 s would be far above the
    // expected 500 to 1000 ms, which is the first back-off step.
    const std::vector<Case> cases = {
        {"503 in seconds", 503, [] { return std::string("1"); }, 1000ms, 1000ms, ResultCode::Written, 2},
        {"429 in seconds", 429, [] { return std::string("2"); }, 2000ms, 2000ms, ResultCode::Written, 2},
        {"503 as a date", 503, date(3), 1000ms, 3000ms, ResultCode::Written, 2},
        {"longer than the cap", 503, [] { return std::string("121"); }, 0ms, 0ms, ResultCode::NetworkFailure, 1,
         "503 Service Unavailable; the server asked to wait 121 s, more than the 120 s allowed"},
        // Too long for any clock, but still a wait asked for, not an answer without one.
        {"twenty digits", 503, [] { return std::string("12345678901234567890"); }, 0ms, 0ms,
         ResultCode::NetworkFailure, 1, "the server asked to wait"},
        // Only 429 and 503 carry a wait; elsewhere the back-off applies.
        {"500 ignores it", 500, [] { return std::string("100"); }, 500ms, 1000ms, ResultCode::Written, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        m_delays.clear();
        const std::string path = "/w" + std::to_string(&c - cases.data());
        std::atomic<int> count{0};
        m_server.On(path, [&](const HttpRequest& request) {
            // Only the first request is turned away; a retry gets the file.
            if (count++ > 0)
                return RangeResponse(request, "done", {});
            HttpResponse busy = HttpResponse::Status(c.status, "busy");
            busy.headers = {{"Retry-After", c.retryAfter()}};
            return busy;
        });
        Make({});
        Start(path);
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        EXPECT_EQ(m_observer.Finishes().front().result.code, c.code);
        EXPECT_EQ(m_server.Requests(path).size(), c.requests);
        if (c.requests > 1) {
            ASSERT_EQ(m_delays.size(), 1u);
            EXPECT_GE(m_delays[0], c.least);
            EXPECT_LE(m_delays[0], c.most);
        } else {
            // The hook was not called, so no retry was scheduled at all, not merely one that did
            // not reach the server.
            EXPECT_THAT(m_delays, testing::IsEmpty());
            EXPECT_EQ(m_observer.Finishes().front().reason.httpStatus, c.status);
            if (c.says) {
                EXPECT_THAT(m_observer.Finishes().front().reason.message.toStdString(), testing::HasSubstr(c.says));
            }
        }
    }
}

// Four retries after the first attempt give five requests and four waits. The 502 brings no bytes,
// so the doubling is never reset.
TEST_F(ResumableDownloaderTest, BackOffDoublesUpToTheCap)
{
    m_server.On("/b", HttpResponse::Status(502));
    ResumableDownloaderOptions options;
    options.retries = 4;
    options.backoffStartMs = 100;
    options.backoffCapMs = 300;
    Make(options);
    Start("/b");
    ASSERT_TRUE(WaitForFinish());
    EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::NetworkFailure);
    EXPECT_EQ(m_server.RequestCount(), 5u);
    ASSERT_EQ(m_delays.size(), 4u);
    // The steps are 100, 200, 400 and 800 ms, the last two capped to 300. Each wait lies between
    // half its step and the whole of it, hence 50 to 100 for the first and 150 to 300 for the last
    // two.
    const std::vector<std::pair<int, int>> bounds = {{50, 100}, {100, 200}, {150, 300}, {150, 300}};
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        EXPECT_GE(m_delays[i].count(), bounds[i].first) << "retry " << i;
        EXPECT_LE(m_delays[i].count(), bounds[i].second) << "retry " << i;
    }
}

// A connection lost after megabytes is asked again at once; one after a few bytes waits its back-off.
TEST_F(ResumableDownloaderTest, RetriesAtOnceOnlyAfterAnAttemptThatBroughtMuch)
{
    struct Case {
        const char* name;
        // The bytes delivered before the connection closes, which is what decides between a retry
        // at once and a back-off.
        std::size_t cut;
        bool atOnce;
    };
    // 3 MiB, so that even the cut at 2 MiB leaves something to fetch. One repeated letter is
    // enough because this test does not compare the file.
    const std::string body(3 << 20, 'r');
    for (const Case& c : {Case{"after 2 MiB", 2u << 20, true}, Case{"after 64 KiB", 64u << 10, false}}) {
        SCOPED_TRACE(c.name);
        m_server.On("/big", [&body, cut = c.cut](const HttpRequest& request) {
            const HttpResponse whole = RangeResponse(request, body, kValidatorsV1);
            // Cuts only answers that start at byte 0; the continuation then brings the rest and
            // the download ends as Written.
            return RangeStart(request) == 0 ? Cut(whole, cut, HttpResponse::End::Close) : whole;
        });
        ResumableDownloaderOptions options;
        // The first back-off is at least half of this, 200 ms, which is clearly apart from the 0
        // expected after much data.
        options.backoffStartMs = 400;
        m_delays.clear();
        m_observer.reports.clear();
        Make(options);
        Start("/big");
        ASSERT_TRUE(WaitForFinish());
        EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::Written);
        ASSERT_FALSE(m_delays.empty());
        if (c.atOnce)
            EXPECT_EQ(m_delays.front().count(), 0);
        else
            EXPECT_GE(m_delays.front().count(), 200);
    }
}

// The wait is weighed against the time limit before it is handed to the hook: no delay is
// recorded, and the download ends with the reason of the attempt just made, although five retries
// are allowed.
TEST_F(ResumableDownloaderTest, NoRetryStartsPastTheTimeLimit)
{
    m_server.On("/t", HttpResponse::Status(503));
    ResumableDownloaderOptions options;
    options.retries = 5;
    options.backoffStartMs = 1000; // the first wait is at least 500 ms, past the limit
    options.maxRetryTimeMs = 400;
    Make(options);
    Start("/t");
    ASSERT_TRUE(WaitForFinish());
    const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
    EXPECT_EQ(finish.result.code, ResultCode::NetworkFailure);
    EXPECT_EQ(finish.reason.httpStatus, 503);
    EXPECT_EQ(m_downloader->Attempts(), 1);
    EXPECT_THAT(m_delays, testing::IsEmpty());
}

// Being offline does not use up retries. With a single one allowed, the download sits through many
// connection checks and makes its second attempt only when the checker says the network is back.
TEST_F(ResumableDownloaderTest, OfflineHoldsRetriesUntilTheConnectionIsBack)
{
    // A short interval makes the checks below come quickly.
    m_checker->intervalMs = 20;
    std::atomic<int> count{0};
    m_server.On("/o", [&](const HttpRequest& request) {
        return count++ == 0 ? HttpResponse::Status(503) : RangeResponse(request, "back", {});
    });
    ResumableDownloaderOptions options;
    options.retries = 1;
    Make(options);
    int checksWhenGone = 0;
    // Runs inside the retry hook, so the connection disappears exactly between the first attempt
    // and the second. The number of checks so far is the baseline for the wait below.
    onDelay = [&] {
        m_checker->connected = false;
        checksWhenGone = m_checker->checks.load();
    };
    Start("/o");
    // Many more checks than retries allow, and still no second attempt.
    ASSERT_TRUE(WaitFor([&] { return !m_delays.empty() && m_checker->checks.load() >= checksWhenGone + 5; }));
    // The 1 ms wait is long over, and it is the missing connection alone that holds the retry
    // back.
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_THAT(m_observer.Finishes(), testing::IsEmpty());

    m_checker->connected = true;
    ASSERT_TRUE(WaitForFinish());
    EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::Written);
    EXPECT_EQ(ReadFile(m_observer.Finishes().front().result.filename), "back");
    EXPECT_EQ(m_server.RequestCount(), 2u);
}

// Bytes stop coming but the connection stays open. After stallTimeoutMs this is treated as a loss:
// with retries the download goes on from the bytes it has, without them it ends as Stalled.
TEST_F(ResumableDownloaderTest, AStallCountsAsALostConnection)
{
    const std::string body = Body(200000, 'a');
    for (const int retries : {3, 0}) {
        SCOPED_TRACE(retries);
        m_observer.reports.clear();
        // The path carries the number of retries, so each round has its own requests and its own
        // file.
        const std::string path = "/s" + std::to_string(retries) + ".bin";
        std::atomic<int> count{0};
        m_server.On(path, [&](const HttpRequest& request) {
            HttpResponse response = RangeResponse(request, body, kValidatorsV1);
            return request.HasHeader("Range") ? response : Cut(response, 100000, HttpResponse::End::Stall);
        });
        ResumableDownloaderOptions options;
        options.retries = retries;
        options.stallTimeoutMs = 500;
        Make(options);
        Start(path);
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
        if (retries > 0) {
            EXPECT_EQ(finish.result.code, ResultCode::Written);
            EXPECT_TRUE(ReadFile(finish.result.filename) == body);
            EXPECT_THAT(Ranges(path), testing::ElementsAre("", ResumedUpTo(100000)));
        } else {
            EXPECT_EQ(finish.result.code, ResultCode::NetworkFailure);
            EXPECT_EQ(finish.reason.category, DownloadReason::Category::Stalled);
        }
    }
    m_server.ReleaseStalls();
}

// Starts with a file left by an earlier run. Its size gives the Range and the stored validator
// goes out as If-Range, and the server's status decides whether the bytes are continued, complete
// or replaced.
TEST_F(ResumableDownloaderTest, GoesOnFromAGivenPartFile)
{
    struct Case {
        const char* name;
        std::size_t have;
        QString validator;
        std::vector<testing::Matcher<std::string>> ranges;
        int status; // of the answer
    };
    const std::string body = Body(100000, 'a');
    // A full file asks from byte 100000 and gets a 416 whose total is also 100000, which means
    // complete, so no further request follows. A validator of "v0" does not match, and the 200
    // brings the current file whole. With nothing on disk no Range is sent.
    const std::vector<Case> cases = {
        {"half of it", 50000, "\"v1\"", {"bytes=50000-"}, 206},
        {"all of it", 100000, "\"v1\"", {"bytes=100000-"}, 416},
        {"all of it, by date", 100000, "Mon, 01 Jan 2024 00:00:00 GMT", {"bytes=100000-"}, 416},
        {"of another version", 50000, "\"v0\"", {"bytes=50000-"}, 200},
        {"nothing yet", 0, "", {""}, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        const std::string path = "/g" + std::to_string(&c - cases.data()) + ".bin";
        std::vector<int> statuses;
        std::mutex mutex;
        m_server.On(path, [&](const HttpRequest& request) {
            HttpResponse response = RangeResponse(request, body, kValidatorsV1);
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(response.status);
            return response;
        });
        const QString part = m_tmp.filePath(QString::fromStdString(path.substr(1)) + ".part");
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The bytes of another version differ, so a splice would show.
        const std::string have = c.status == 200 && c.have > 0 ? Body(c.have, 'A') : body.substr(0, c.have);
        // The file must be written and closed before Start, because its size on disk decides the
        // offset asked for.
        file.write(have.data(), static_cast<qint64>(have.size()));
        file.close();
        ResumableDownloaderOptions options;
        options.partialFile = part;
        options.partialValidator = c.validator;
        Make(options);
        Start(path);
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
        EXPECT_EQ(finish.result.code, ResultCode::Written);
        // A given partial file is also where the result stays; it is neither moved nor renamed.
        EXPECT_EQ(finish.result.filename, part);
        EXPECT_TRUE(ReadFile(part) == body) << "the file differs from the server's";
        EXPECT_THAT(Ranges(path), testing::ElementsAreArray(c.ranges));
        // Exactly one answer per row, so neither the 416 nor the 200 leads to another request.
        EXPECT_THAT(statuses, testing::ElementsAre(c.status));
    }
}

// Another writer appends to the partial file while its continuation is asked for: the bytes the
// 206 brings belong at the old size, and must not be written after the stranger's.
TEST_F(ResumableDownloaderTest, APartialThatChangedSizeIsNotContinued)
{
    const std::string body = Body(100000, 'a');
    const std::string have = body.substr(0, 50000);
    const std::string stranger(10000, 'X');
    const QString part = m_tmp.filePath("grown.bin.part");
    m_server.On("/grown.bin", [&](const HttpRequest& request) {
        // The handler runs after the downloader has taken the size for its Range header and before
        // it receives the answer, which is precisely the gap in which another writer would do
        // harm.
        if (request.HasHeader("Range")) {
            QFile file(part);
            if (file.open(QIODevice::Append))
                file.write(stranger.data(), static_cast<qint64>(stranger.size()));
        }
        return RangeResponse(request, body, kValidatorsV1);
    });
    {
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(have.data(), static_cast<qint64>(have.size()));
    }
    ResumableDownloaderOptions options;
    options.partialFile = part;
    options.partialValidator = "\"v1\"";
    Make(options);
    Start("/grown.bin");
    ASSERT_TRUE(WaitForFinish());
    Brenvik::Test::DrainEvents();
    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    // Reported as a local failure, since the server's answer was in order and asking again would
    // not help.
    EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::LocalFailure);
    // The file keeps the original 50000 bytes and the 10000 appended ones, with nothing of the 206
    // after them.
    EXPECT_TRUE(ReadFile(part) == have + stranger) << "the answer's bytes were written after the stranger's";
    EXPECT_THAT(Ranges("/grown.bin"), testing::ElementsAre("bytes=50000-"));
}

// A server that serves ranges but ignores If-Range, as some do: what it sends is always its current
// version, whatever the request's validator says.
HttpResponse IgnoringIfRange(HttpRequest request, const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers)
{
    // The request is a copy, so the header can be taken out of it. RangeResponse then sees an
    // unconditional range and answers 206 or 416 even when the client's validator is out of date.
    request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                         [](const auto& h) { return h.first == "If-Range"; }),
                          request.headers.end());
    return RangeResponse(request, body, std::move(headers));
}

// Bytes on disk that can never be continued as they are: the server's file changed under them, or
// its answers cannot be spliced onto them. Each row keeps the file whole and right by fetching it
// again from byte 0, once, with one line saying so.
TEST_F(ResumableDownloaderTest, BytesThatCannotBeContinuedAreDroppedOnceAndTheWholeFileFetched)
{
    // All versions begin at the same seeds, so v2Longer starts with the bytes of v2 and v2Shorter
    // is the start of both; only size and content together tell them apart.
    const std::string v1 = Body(100000, 'a');
    const std::string v2 = Body(100000, 'A');
    const std::string v2Longer = Body(120000, 'A');
    const std::string v2Shorter = Body(60000, 'A');
    // Just the date, for servers that send no ETag: the change must be noticed by Last-Modified
    // alone.
    const std::vector<std::pair<std::string, std::string>> lastModifiedV1 = {{"Last-Modified", kValidatorsV1[1].second}};
    const std::vector<std::pair<std::string, std::string>> lastModifiedV2 = {{"Last-Modified", kValidatorsV2[1].second}};
    // What an earlier run left behind, how the server answers now, and the Range headers expected,
    // with an empty string for the request that fetches the whole file.
    struct Case {
        const char* name;
        std::string have;  // the partial file's bytes
        QString validator; // kept with them
        qint64 total;      // kept with them; -1 unknown
        std::function<HttpResponse(const HttpRequest&)> answer;
        std::string file; // the server's current version
        std::vector<std::string> ranges;
    };
    // In most rows the continuation is tried once and its answer shows the mismatch, hence a range
    // followed by "". The last two are settled before asking: 120000 bytes cannot belong to a file
    // of 100000, and a validator with a line break cannot go into a header. In the 416 row with
    // another ETag the sizes agree at 100000, so only the ETag tells that the file has changed.
    const std::vector<Case> cases = {
        {"206 of another Last-Modified", v1.substr(0, 50000), QString::fromStdString(kValidatorsV1[1].second), -1,
         [&](const HttpRequest& r) { return IgnoringIfRange(r, v2, lastModifiedV2); }, v2, {"bytes=50000-", ""}},
        {"206 of another ETag", v1.substr(0, 50000), "\"v1\"", -1,
         [&](const HttpRequest& r) { return IgnoringIfRange(r, v2, kValidatorsV2); }, v2, {"bytes=50000-", ""}},
        {"206 of another total", v1.substr(0, 50000), "", 100000,
         [&](const HttpRequest& r) { return RangeResponse(r, v2Longer, {}); }, v2Longer, {"bytes=50000-", ""}},
        {"416 of another total", v1, "", 100000, [&](const HttpRequest& r) { return RangeResponse(r, v2Shorter, {}); },
         v2Shorter, {"bytes=100000-", ""}},
        {"416 below the bytes on disk", v1, "", -1,
         [&](const HttpRequest& r) { return RangeResponse(r, v2Shorter, {}); }, v2Shorter, {"bytes=100000-", ""}},
        {"416 of another ETag", v1, "\"v1\"", -1,
         [&](const HttpRequest& r) { return IgnoringIfRange(r, v2, kValidatorsV2); }, v2, {"bytes=100000-", ""}},
        {"206 from byte 0", v1.substr(0, 50000), "", -1,
         [&](const HttpRequest& r) {
             // The status says partial but the bytes start at 0, not at the 50000 asked for.
             // Appending them would repeat the beginning of the file.
             return r.HasHeader("Range") ? HttpResponse::Partial(v2, 0, v2.size()) : HttpResponse::Ok(v2);
         },
         v2, {"bytes=50000-", ""}},
        // Past the bytes on disk: the file would come out short, a gap where bytes 50000- belong.
        {"206 from a later byte", v1.substr(0, 50000), "", -1,
         [&](const HttpRequest& r) {
             return r.HasHeader("Range") ? HttpResponse::Partial(v2.substr(60000), 60000, v2.size())
                                         : HttpResponse::Ok(v2);
         },
         v2, {"bytes=50000-", ""}},
        {"gzip 206", v1.substr(0, 50000), "", -1,
         [&](const HttpRequest& r) {
             // The encoding is added only to the 206. Offsets then count bytes of the compressed
             // form, which do not line up with the plain bytes on disk.
             HttpResponse response = RangeResponse(r, v2, {});
             if (response.status == 206)
                 response.headers.emplace_back("Content-Encoding", "gzip");
             return response;
         },
         v2, {"bytes=50000-", ""}},
        {"206 longer than its range", v1.substr(0, 50000), "", -1,
         [&](const HttpRequest& r) {
             if (!r.HasHeader("Range"))
                 return HttpResponse::Ok(v2);
             // The range is right; the body is 10000 bytes longer.
             HttpResponse response = HttpResponse::Status(206, v2.substr(40000));
             // The header promises 50000 bytes, but v2 from 40000 on is 60000, so the length gives
             // the answer away although the range fits the request.
             response.headers = {{"Content-Range", "bytes 50000-99999/100000"}};
             return response;
         },
         v2, {"bytes=50000-", ""}},
        {"a partial longer than its file", v2Longer, "", 100000,
         [&](const HttpRequest& r) { return RangeResponse(r, v2, {}); }, v2, {""}},
        {"a validator with a line break", v1.substr(0, 50000), "\"v1\"\r\nX-Evil: 1", -1,
         [&](const HttpRequest& r) { return RangeResponse(r, v2, kValidatorsV2); }, v2, {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        // The log is shared by the rows, and the check below expects one dropping line from this
        // row alone.
        m_log.Clear();
        const std::string path = "/x" + std::to_string(&c - cases.data()) + ".bin";
        m_server.On(path, c.answer);
        const QString part = m_tmp.filePath(QString::fromStdString(path.substr(1)) + ".part");
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.have.data(), static_cast<qint64>(c.have.size()));
        file.close();
        ResumableDownloaderOptions options;
        options.partialFile = part;
        options.partialValidator = c.validator;
        options.partialTotal = c.total;
        options.retries = 2;
        Make(options);
        Start(path);
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::Written)
            << m_observer.Finishes().front().reason.message.toStdString();
        EXPECT_TRUE(ReadFile(part) == c.file) << "not the server's current file";
        EXPECT_THAT(Ranges(path), testing::ElementsAreArray(c.ranges));
        // Nothing in the finished file comes from the partial one, so the offset resumed from is
        // told as 0.
        EXPECT_EQ(m_downloader->ResumedFrom(), 0);
        EXPECT_EQ(m_log.CountPrefix(google::GLOG_INFO, "Dropping the "), 1) << "one line says the bytes were dropped";
        // A carriage return in the header would end it early and turn the rest of the stored text
        // into a header of its own.
        for (const auto& request : m_server.Requests(path))
            EXPECT_EQ(request.Header("If-Range").find('\r'), std::string::npos);
    }
}

// Here the old bytes come from an attempt of the same run. The server ignores If-Range, so the
// downloader has to compare the validator of the 206 with that of the first answer, drop what it
// has and fetch the new version whole.
TEST_F(ResumableDownloaderTest, AVersionChangedBetweenAttemptsOfOneRunStartsAgainFromZero)
{
    const std::string v1 = Body(200000, 'a');
    const std::string v2 = Body(200000, 'A');
    struct Case {
        const char* name;
        // The single validator sent with the first answer and the one sent after the change, so
        // each row proves that kind on its own.
        std::vector<std::pair<std::string, std::string>> first, later;
    };
    const Case cases[] = {
        {"by Last-Modified", {kValidatorsV1[1]}, {kValidatorsV2[1]}},
        {"by ETag", {kValidatorsV1[0]}, {kValidatorsV2[0]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        const std::string path = std::string("/changing-") + (&c == cases ? "a" : "b");
        // The first answer breaks off; by the retry the file has changed.
        std::atomic<bool> changed{false};
        m_server.On(path, [&](const HttpRequest& request) {
            // The exchange hands out the old version once, to the first request without a Range. A
            // repeat by Qt or a fetch from byte 0 then gets the new one, and a Range request does
            // not touch the flag because the first condition stops it.
            if (!request.HasHeader("Range") && !changed.exchange(true))
                return Cut(RangeResponse(request, v1, c.first), 100000);
            return IgnoringIfRange(request, v2, c.later);
        });
        ResumableDownloaderOptions options;
        options.retries = 3;
        Make(options);
        Start(path);
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        const auto finish = m_observer.Finishes().front();
        EXPECT_EQ(finish.result.code, ResultCode::Written) << finish.reason.message.toStdString();
        EXPECT_TRUE(ReadFile(finish.result.filename) == v2) << "the second version whole, no splice";
        // Qt may send a request again by itself when its connection was cut: what counts is the
        // continuation tried once, then the whole file again from byte 0.
        const std::vector<std::string> ranges = Ranges(path);
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front(), "");
        EXPECT_EQ(ranges.back(), "") << "the changed file fetched whole";
        // One continuation and no more: after the mismatch the downloader must not ask for a range
        // again.
        EXPECT_EQ(std::count_if(ranges.begin(), ranges.end(), [](const std::string& r) { return !r.empty(); }), 1);
        EXPECT_THAT(ranges, testing::Contains(ResumedUpTo(100000)));
        EXPECT_EQ(m_log.CountPrefix(google::GLOG_INFO, "Dropping the "), 1);
        m_log.Clear();
    }
}

// Whoever keeps the resume state must know the validator before bytes of that version reach the
// disk. Otherwise a run killed in between would leave new bytes beside an old validator, and the
// next run could join two versions.
TEST_F(ResumableDownloaderTest, TheResumeStateIsToldBeforeTheFirstByteOfAnAnswerIsKept)
{
    const std::string v1 = Body(300000, 'a');
    const std::string v2 = Body(300000, 'A');
    std::atomic<bool> changed{false};
    // The first run is killed mid-body; the file then changes on a server that honours If-Range.
    m_server.On("/k.bin", [&](const HttpRequest& request) {
        if (changed)
            return RangeResponse(request, v2, kValidatorsV2);
        return Cut(RangeResponse(request, v1, kValidatorsV1), 100000, HttpResponse::End::Stall);
    });
    const QString part = m_tmp.filePath("k.bin.part");
    struct Told {
        QString validator;
        qint64 total;
        qint64 sizeOnDisk;
    };
    std::vector<Told> told;
    ResumableDownloaderOptions options;
    options.partialFile = part;
    // Measures the file at the moment of the call, which is what shows the order of telling and
    // writing.
    options.onResumeState = [&](const QString& validator, qint64 total) {
        told.push_back({validator, total, QFileInfo(part).size()});
    };
    Make(options);
    Start("/k.bin");
    // Turning the event loop: a transport on this thread sends nothing while it is blocked.
    ASSERT_TRUE(WaitFor([&] { return m_server.WaitForHeld(1, 0ms); }));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo(part).size() > 0; }));
    // Destroying the downloader leaves no finish report, so the observer's list is still empty
    // when the second run begins.
    m_downloader.reset(); // as a kill would leave it: no end, some bytes on disk
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].validator, "\"v1\"");
    EXPECT_EQ(told[0].total, 300000);
    EXPECT_EQ(told[0].sizeOnDisk, 0) << "told before any byte was kept";
    m_server.ReleaseStalls();

    // The next run continues with what was told: the changed file comes whole.
    changed = true;
    // How much was written before the kill is not fixed, so the expected Range is built from the
    // size found here.
    const qint64 kept = QFileInfo(part).size();
    // The same options are used again, callback included, so the second run adds to told and goes
    // on from the same file.
    options.partialValidator = told[0].validator;
    options.partialTotal = told[0].total;
    Make(options);
    Start("/k.bin");
    ASSERT_TRUE(WaitForFinish());
    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::Written);
    EXPECT_TRUE(ReadFile(part) == v2);
    const auto requests = m_server.Requests("/k.bin");
    // The last request asks for the rest on condition of "v1". The server, now at "v2", answers
    // 200 with the whole file.
    EXPECT_EQ(requests.back().Header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests.back().Header("If-Range"), "\"v1\"");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].validator, "\"v2\"");
    // The size is still the old one, so the new validator was told before the file was emptied for
    // the new version.
    EXPECT_EQ(told[1].sizeOnDisk, kept) << "told before the 200 replaced the bytes";
}

// The connection stays open but the checker reports the network gone. The attempt must end and its
// retry wait, without a request and without a finish, until the network returns.
TEST_F(ResumableDownloaderTest, LosingTheNetworkMidBodyWaitsAndThenGoesOn)
{
    m_checker->intervalMs = 20;
    const std::string body = Body(200000, 'a');
    m_server.On("/n.bin", [&](const HttpRequest& request) {
        HttpResponse response = RangeResponse(request, body, kValidatorsV1);
        return request.HasHeader("Range") ? response : Cut(response, 100000, HttpResponse::End::Stall);
    });
    Make({});
    Start("/n.bin");
    // All the bytes sent have been counted, so the later range is exactly "bytes=100000-".
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 100000; }));
    m_checker->connected = false;
    // One recorded wait shows that the running attempt was given up and a retry scheduled.
    ASSERT_TRUE(WaitFor([&] { return m_delays.size() == 1; }));
    const int checks = m_checker->checks.load();
    // Five more checks go by while the 1 ms wait is long over, and still no request may follow.
    ASSERT_TRUE(WaitFor([&] { return m_checker->checks.load() >= checks + 5; }));
    EXPECT_EQ(m_server.RequestCount(), 1u);
    EXPECT_THAT(m_observer.Finishes(), testing::IsEmpty());

    m_checker->connected = true;
    ASSERT_TRUE(WaitForFinish());
    const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
    EXPECT_EQ(finish.result.code, ResultCode::Written);
    EXPECT_TRUE(ReadFile(finish.result.filename) == body);
    EXPECT_THAT(Ranges("/n.bin"), testing::ElementsAre("", "bytes=100000-"));
    m_server.ReleaseStalls();
}

// A certificate that is not trusted and a redirect to ftp would be met again unchanged, so one
// attempt is made. A refused connection may be a server that is just starting, so both retries are
// used: 1 + 2 makes 3 attempts.
TEST_F(ResumableDownloaderTest, RetriesOnlyWhatALaterAttemptCanGetPast)
{
    BRENVIK_REQUIRE_NGINX();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QFile file(root.filePath("t.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("tls");
    file.close();
    Brenvik::Test::NginxServer::Options tls;
    tls.tls = true;
    Brenvik::Test::NginxServer nginx(root.path(), tls);
    ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();
    m_server.On("/away", HttpResponse::Redirect(302, "ftp://127.0.0.1/file"));
    // A loopback port nobody listens on; 0 would mean that none was found.
    const quint16 closedPort = Brenvik::Test::NginxServer::FreeLoopbackPort();
    ASSERT_NE(closedPort, 0);

    struct Case {
        const char* name;
        QString url;
        DownloadReason::Category category;
        int attempts;
    };
    const std::vector<Case> cases = {
        {"untrusted certificate", nginx.UntrustedHttpsUrl("/t.bin"), DownloadReason::Category::Tls, 1},
        {"redirection to another scheme", m_server.Url("/away"), DownloadReason::Category::RedirectRefused, 1},
        {"connection refused", QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort),
         DownloadReason::Category::ConnectionRefused, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        ResumableDownloaderOptions options;
        options.retries = 2;
        Make(options);
        // Calls Download directly because Start can only form URLs of the fixture's own server.
        m_downloader->Download(c.url, "test-agent", {}, 0);
        ASSERT_TRUE(WaitForFinish());
        Brenvik::Test::DrainEvents();
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
        EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::NetworkFailure);
        EXPECT_EQ(m_observer.Finishes().front().reason.category, c.category);
        EXPECT_EQ(m_downloader->Attempts(), c.attempts);
    }
}

// nginx's own ranges and validators: a paused download goes on where it stopped, unless the file
// changed meanwhile, when nginx's answer to If-Range brings the new file whole.
TEST_F(ResumableDownloaderTest, ResumesAgainstNginx)
{
    BRENVIK_REQUIRE_NGINX();
    const std::string first = Body(3 << 20, 'a');
    // The 1000 additional bytes matter: nginx forms its ETag from modification time and size, so
    // the change is noticed even when both files are written within the same second.
    const std::string second = Body((3 << 20) + 1000, 'A');
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed while paused" : "unchanged");
        m_observer.reports.clear();
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        // A failed ASSERT here leaves only the lambda, not the test. Opening with WriteOnly
        // empties the old file, and the destructor closes the new one before nginx is asked for
        // it.
        const auto put = [&](const std::string& bytes) {
            QFile file(root.filePath("big.bin"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        };
        put(first);
        Brenvik::Test::NginxServer::Options options;
        // At about 2 MiB per second the 3 MiB file takes over a second, which leaves time to pause
        // in the middle of it.
        options.serverDirectives = QStringLiteral("limit_rate 2m;");
        Brenvik::Test::NginxServer nginx(root.path(), options);
        ASSERT_TRUE(nginx.IsRunning()) << nginx.ErrorLog().toStdString();
        Make({});
        m_downloader->Download(nginx.Url("/big.bin"), "test-agent", {}, 0);
        ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() >= (256 << 10); }));
        m_downloader->Pause();
        ASSERT_TRUE(WaitFor([&] { return m_log.CountPrefix(google::GLOG_INFO, "Paused ") > 0; }));
        // Only a strong ETag begins with a quote; a weak one begins with W/.
        EXPECT_TRUE(m_downloader->ResumeValidator().startsWith('"')) << "nginx sends a strong ETag";
        if (changed)
            put(second);
        // The log lives on into the second round, whose wait for a "Paused " line would otherwise
        // be met by this round's.
        m_log.Clear();
        m_downloader->Resume();
        ASSERT_TRUE(WaitForFinish());
        const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
        EXPECT_EQ(finish.result.code, ResultCode::Written);
        EXPECT_TRUE(ReadFile(finish.result.filename) == (changed ? second : first)) << "the file differs";
        const QStringList log = nginx.AccessLog();
        // One request before the pause and one after it. The second is a 206 for the unchanged
        // file and a 200, the whole file, for the changed one.
        ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
        EXPECT_TRUE(log[1].startsWith(changed ? "http GET /big.bin 200" : "http GET /big.bin 206"))
            << log[1].toStdString();
    }
}

// Goes through the manager: its Pause and Resume by URL have to reach the downloader made for that
// URL, and its completion is reported once, in the manager's own code.
TEST_F(ResumableDownloaderTest, TheManagerPausesAndResumesThroughIt)
{
    const std::string body = Body(300000, 'a');
    m_server.On("/m.bin", [&](const HttpRequest& request) {
        HttpResponse response = RangeResponse(request, body, kValidatorsV1);
        return request.HasHeader("Range") ? response : Cut(response, 100000, HttpResponse::End::Stall);
    });
    Brenvik::Util::DownloadManager manager(m_checker,
                                           std::make_shared<Brenvik::Test::FixedCustomizationManager>("agent"));
    // Only a view: ownership goes to the manager with the returned pointer, so this is read just
    // while the download is under way.
    Brenvik::Util::IDownloader* made = nullptr;
    // Fixture's Make is not involved here, so the transport has to be set again and the retry hook
    // is not installed.
    manager.SetCustomCreateDownloader([&](Brenvik::Util::IDownloadObserver* observer, const auto& checker) {
        ResumableDownloaderOptions options;
        options.transport = Brenvik::Test::TestTransport();
        auto downloader = Brenvik::Util::CreateResumableDownloader(observer, checker, options);
        made = downloader.get();
        return downloader;
    });
    std::vector<std::pair<int, QString>> completes;
    QObject::connect(&manager, &Brenvik::Util::DownloadManager::DownloadComplete,
                     [&](int code, const QUrl&, const QString& file) { completes.emplace_back(code, file); });
    const QUrl url = m_server.Url("/m.bin");
    manager.Download(url);
    // Turning the event loop: a transport on this thread sends nothing while it is blocked.
    ASSERT_TRUE(WaitFor([&] { return m_server.WaitForHeld(1, 0ms); }));
    // Checks made before using it, since the downloader exists only once the manager has called
    // the function above.
    ASSERT_TRUE(WaitFor([&] { return made && made->GetDownloadedSize() == 100000; }));
    manager.Pause(url);
    ASSERT_TRUE(WaitFor([&] { return m_log.CountPrefix(google::GLOG_INFO, "Paused ") > 0; }));
    manager.Resume(url);
    ASSERT_TRUE(WaitFor([&] { return !completes.empty(); }));
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].first, Brenvik::Util::FinishCode::FileAvailable);
    EXPECT_EQ(manager.FinishReason(url).category, DownloadReason::Category::None);
    EXPECT_TRUE(ReadFile(completes[0].second) == body) << "the file differs from the server's";
    EXPECT_THAT(Ranges("/m.bin"), testing::ElementsAre("", "bytes=100000-"));
}

TEST_F(ResumableDownloaderTest, AnswersTheCacheAsTheDefaultDownloaderDoes)
{
    QTemporaryDir cache;
    ASSERT_TRUE(cache.isValid());
    // Only a name: no such file is created, and the test checks that this same name comes back in
    // the result.
    const QString cached = cache.filePath("c.txt");
    struct Case {
        const char* name;
        QString cachedFile;
        int code;
        DownloadReason::Category category;
    };
    // The same 304 means two things: with a cached copy it is a success that returns that copy,
    // without one there is nothing to hand out and it counts as a failure.
    const std::vector<Case> cases = {
        {"cached copy current", cached, ResultCode::NotModified, DownloadReason::Category::NotModified},
        {"304 without a cached copy", QString(), ResultCode::NetworkFailure,
         DownloadReason::Category::NotModifiedNoCache},
    };
    m_server.On("/c.txt", HttpResponse::DatedEpoch("fresh"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_observer.reports.clear();
        Make({});
        // Both rows send the same time, 1000, so the name of the cached file is the only
        // difference between them.
        m_downloader->Download(m_server.Url("/c.txt"), "test-agent", c.cachedFile, 1000);
        ASSERT_TRUE(WaitForFinish());
        const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
        EXPECT_EQ(finish.result.code, c.code);
        EXPECT_EQ(finish.reason.category, c.category);
        if (c.code == ResultCode::NotModified) {
            EXPECT_EQ(finish.result.filename, cached);
        }
        EXPECT_EQ(m_downloader->Attempts(), 1) << "a 304 is an answer, not a failure to retry";
    }
}

// Makes the first attempt fail so that the lines about a failure and a retry are written too, then
// searches the whole log for the password. The user name may stay, as the expected prefixes show.
TEST_F(ResumableDownloaderTest, LogsEveryAttemptWithoutThePassword)
{
    std::atomic<int> count{0};
    m_server.On("/secret.bin", [&](const HttpRequest& request) {
        return count++ == 0 ? HttpResponse::Status(503) : RangeResponse(request, "body", {});
    });
    Make({});
    QUrl url = m_server.Url("/secret.bin");
    url.setUserName("user");
    url.setPassword("hunter2pw");
    m_downloader->Download(url, "test-agent", {}, 0);
    ASSERT_TRUE(WaitForFinish());
    EXPECT_EQ(m_observer.Finishes().front().result.code, ResultCode::Written);
    // Two lines begin this way for the first attempt and one for the second.
    EXPECT_EQ(m_log.CountPrefix(google::GLOG_INFO, "Attempt 1 to download http://user@127.0.0.1"), 2);
    EXPECT_EQ(m_log.CountPrefix(google::GLOG_INFO, "Attempt 2 to download http://user@127.0.0.1"), 1);
    for (const std::string& line : m_log.Texts())
        EXPECT_EQ(line.find("hunter2pw"), std::string::npos) << line;
}

// A full disk is not the network's fault: a later attempt would only meet it again.
TEST_F(ResumableDownloaderTest, AFullDiskEndsWithoutRetry)
{
    const std::string body = Body(400000, 'a');
    m_server.On("/full.bin", HttpResponse::Ok(body));
    ResumableDownloaderOptions options;
    options.retries = 3;
    Make(options);
    // Set after the downloader is built and before it starts: 100000 of the 400000 bytes can be
    // written, so the write fails in the middle of the body.
    Brenvik::Test::FileSizeLimit limit(100000);
    ASSERT_TRUE(limit.ok());
    Start("/full.bin");
    ASSERT_TRUE(WaitForFinish());
    Brenvik::Test::DrainEvents();
    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    const Brenvik::Test::RecordingObserver::Report finish = m_observer.Finishes().front();
    EXPECT_EQ(finish.result.code, ResultCode::LocalFailure);
    EXPECT_EQ(finish.reason.category, DownloadReason::Category::FileError);
    // Three retries were allowed and none was used.
    EXPECT_EQ(m_downloader->Attempts(), 1);
}

} // namespace
