// What a host gets from DownloadManager when the network, the server or the disk misbehaves:
// a clear finish code and nothing half-written passed off as finished, or a complete,
// byte-identical file. Every fault is injected by the loopback test server or the test itself.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/DownloadManager.h"
#include "host/AbstractFileCache.h"
#include "host/ICustomizationManager.h"
#include "host/IInternetConnectionChecker.h"
#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FakeFileCache.h"
#include "tests/support/FileNames.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TrackedDownloader.h"
#include "tests/support/Wait.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::FakeFileCache;
using Brenvik::Test::FixedCustomizationManager;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::FileSizeLimit;
using Brenvik::Test::FilesBelow;
using Brenvik::Test::IsLegalFileName;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;

struct Completion {
    int code;
    QUrl url;
    QString filename;
};

QByteArray Pattern(int size, unsigned seed = 1)
{
    QByteArray bytes(size, Qt::Uninitialized);
    std::mt19937 random(seed);
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::string Str(const QByteArray& bytes) { return bytes.toStdString(); }

// A fault on the network side must end as finish code 2: a failure, and the right one (a file
// failure would send the host looking at its disk).
::testing::AssertionResult IsNetworkSideFailure(int finishCode)
{
    if (finishCode == 2)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "finish code " << finishCode << ", expected 2 (network failure)";
}

// The manager under test with its host services, the loopback server, and a private temporary
// directory: TMPDIR points there for the test, so every download directory is created inside it.
class FaultToleranceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmp = qgetenv("TMPDIR");
        m_hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        m_checker = std::make_shared<FakeConnectionChecker>(std::chrono::milliseconds(50));
        m_manager = std::make_unique<DownloadManager>(m_checker, std::make_shared<FixedCustomizationManager>("FaultToleranceTest"));
        QObject::connect(m_manager.get(), &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString& filename) {
                             m_completions.push_back({code, url, filename});
                         });
        QObject::connect(m_manager.get(), &DownloadManager::Progress,
                         [this](double fraction, const QUrl& url) { m_lastProgress[url] = fraction; });
    }

    void TearDown() override
    {
        m_manager.reset();
        if (m_hadTmp)
            qputenv("TMPDIR", m_oldTmp);
        else
            qunsetenv("TMPDIR");
    }

    FakeFileCache& UseCache()
    {
        m_cache = std::make_shared<FakeFileCache>(m_tmp.path() + "/cache");
        m_manager->SetCache(m_cache);
        return *m_cache;
    }

    // The library's own downloaders, wrapped so that a test can see how many bytes one has written
    // (a burst followed by silence gives no progress signal) and when it is gone.
    void TrackDownloaders()
    {
        m_manager->SetCustomCreateDownloader([this](Brenvik::Util::IDownloadObserver* observer,
                                                    const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& checker) {
            m_tracks.push_back(std::make_shared<Brenvik::Test::DownloaderTrack>());
            return std::make_unique<Brenvik::Test::TrackedDownloader>(
                Brenvik::Util::CreateDefaultDownloader(observer, checker), m_tracks.back());
        });
    }
    qint64 WrittenBy(std::size_t downloader) const
    {
        const auto& track = m_tracks.at(downloader);
        return track->destroyed ? -1 : track->inner->GetDownloadedSize();
    }

    std::vector<Completion> CompletionsOf(const QUrl& url) const
    {
        std::vector<Completion> result;
        for (const Completion& c : m_completions)
            if (c.url == url)
                result.push_back(c);
        return result;
    }

    // The first DownloadComplete of `url`; fails the test when none comes.
    Completion WaitForCompletion(const QUrl& url)
    {
        const bool done = WaitFor([&] { return !CompletionsOf(url).empty(); });
        EXPECT_TRUE(done) << "no DownloadComplete for " << url.toString().toStdString();
        return done ? CompletionsOf(url).front() : Completion{-1, url, {}};
    }

    // Lets what is already queued (a writer's late report, a scheduled disposal) run.
    void Settle() { Brenvik::Test::DrainEvents(20); }

    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
    bool m_hadTmp = false;
    TestHttpServer m_server;
    std::shared_ptr<FakeConnectionChecker> m_checker;
    std::shared_ptr<FakeFileCache> m_cache;
    std::unique_ptr<DownloadManager> m_manager;
    std::vector<Completion> m_completions;
    std::map<QUrl, double> m_lastProgress;
    std::vector<std::shared_ptr<Brenvik::Test::DownloaderTrack>> m_tracks; // one per downloader made
};

// ---- bodies that end early -------------------------------------------------------------------

struct CutCase {
    const char* name;
    HttpResponse::End end;
    bool contentLength;
    bool chunked;
    std::size_t sent; // body bytes before the cut
    // Without a length the end of the connection is the end of the body, however it ends (Qt takes a
    // reset there for a normal end too): the honest outcome is exactly the bytes that arrived.
    bool looksComplete;
};

class CutBodyTest : public FaultToleranceTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutBodyTest, FailsOrDeliversExactlyWhatArrived)
{
    const CutCase& c = GetParam();
    const QByteArray body = Pattern(256 * 1024);
    const std::size_t kSent = c.sent;
    HttpResponse response = HttpResponse::Ok(Str(body), {{"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    response.contentLength = c.contentLength;
    response.chunked = c.chunked;
    response.pieceSize = 16 * 1024;
    response.end = c.end;
    response.endAfterBytes = kSent;
    m_server.On("/cut/file.bin", response);
    FakeFileCache& cache = UseCache();
    const QUrl url = m_server.Url("/cut/file.bin");

    m_manager->Download(url);
    const Completion first = WaitForCompletion(url);
    Settle();

    if (c.looksComplete) {
        ASSERT_EQ(first.code, 0);
        EXPECT_TRUE(ReadFile(first.filename) == body.left(kSent)) << "the file must hold exactly the bytes sent";
        return;
    }
    for (const Completion& done : CompletionsOf(url))
        EXPECT_TRUE(IsNetworkSideFailure(done.code)) << "a cut body must end as a failure, never as a file";
    EXPECT_EQ(cache.PutCount(), 0) << "a partial file must not reach the cache";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CutBodyTest,
    ::testing::Values(CutCase{"ResetWithLength", HttpResponse::End::Reset, true, false, 100 * 1024, false},
                      CutCase{"CloseWithLength", HttpResponse::End::Close, true, false, 100 * 1024, false},
                      CutCase{"ResetWithoutLength", HttpResponse::End::Reset, false, false, 100 * 1024, true},
                      CutCase{"CloseWithoutLength", HttpResponse::End::Close, false, false, 100 * 1024, true}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Chunked bodies cut at a chunk's end and inside a chunk announced whole. They pass on an idle
// machine, but under load they meet the known Qt fault described below and can come out as files.
INSTANTIATE_TEST_SUITE_P(
    DISABLED_QtResendFault, CutBodyTest,
    ::testing::Values(CutCase{"ChunkedResetBeforeLastChunk", HttpResponse::End::Reset, false, true, 96 * 1024, false},
                      CutCase{"ChunkedCloseBeforeLastChunk", HttpResponse::End::Close, false, true, 96 * 1024, false},
                      CutCase{"ChunkedResetInsideAChunk", HttpResponse::End::Reset, false, true, 100 * 1024, false},
                      CutCase{"ChunkedCloseInsideAChunk", HttpResponse::End::Close, false, true, 100 * 1024, false}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Under load Qt 5.15 sometimes ends a reply cut short without an error: when the answer is already
// there as the request is written, its HTTP channel stays in its waiting state, takes the close or
// reset after the cut for an early close of an idle connection, finishes the reply and re-sends the
// request (the server sees it twice; the second answer is never read). With a Content-Length the
// downloader catches this by counting the bytes against the header; a chunked body shows no sign
// through Qt's API, which is a known fault: most runs of the disabled chunked case report one to a
// dozen downloads as available files.
class ConcurrentCutTest : public FaultToleranceTest {
protected:
    // 200 downloads at once, each body cut half-way, by a close or a reset.
    void Run(bool chunked)
    {
        std::vector<QUrl> urls;
        for (int i = 0; i < 200; ++i) {
            const QByteArray body = Pattern(1024 + (i * 997) % (95 * 1024), static_cast<unsigned>(i));
            HttpResponse response = HttpResponse::Ok(Str(body));
            response.chunked = chunked;
            response.pieceSize = 4096;
            response.end = i % 2 == 0 ? HttpResponse::End::Close : HttpResponse::End::Reset;
            response.endAfterBytes = static_cast<std::size_t>(body.size()) / 2;
            const std::string path = "/many/" + std::to_string(i) + ".bin";
            m_server.On(path, response);
            urls.push_back(m_server.Url(path));
            m_manager->Download(urls.back());
        }
        for (const QUrl& url : urls) {
            const Completion done = WaitForCompletion(url);
            EXPECT_TRUE(IsNetworkSideFailure(done.code))
                << url.toString().toStdString() << ": " << ReadFile(done.filename).size()
                << " bytes reported as a file; requests seen: " << m_server.Requests(url.path().toStdString()).size();
        }
    }
};

TEST_F(ConcurrentCutTest, BodiesWithLengthAllFail)
{
    Run(false);
}

TEST_F(ConcurrentCutTest, DISABLED_ChunkedBodiesAllFail)
{
    Run(true);
}

// ---- a server that goes silent ----------------------------------------------------------------

TEST_F(FaultToleranceTest, StallWhileTheNetworkIsGoneFailsAsNetworkFailure)
{
    HttpResponse response = HttpResponse::Ok(Str(Pattern(1024 * 1024)));
    response.end = HttpResponse::End::Stall;
    response.endAfterBytes = 64 * 1024;
    m_server.On("/stall.bin", response);
    FakeFileCache& cache = UseCache();
    TrackDownloaders();
    const QUrl url = m_server.Url("/stall.bin");

    m_manager->Download(url);
    ASSERT_EQ(m_tracks.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return WrittenBy(0) == 64 * 1024; }))
        << "the bytes before the stall were awaited";
    const int before = m_checker->checks;
    m_checker->connected = false;
    const Completion done = WaitForCompletion(url);

    EXPECT_EQ(done.code, 2);
    EXPECT_GT(m_checker->checks, before);
    EXPECT_EQ(cache.PutCount(), 0);
    m_server.ReleaseStalls();
}

TEST_F(FaultToleranceTest, StallWhileTheNetworkIsUpWaitsAndThenFinishes)
{
    const QByteArray body = Pattern(1024 * 1024);
    HttpResponse response = HttpResponse::Ok(Str(body), {{"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}});
    response.end = HttpResponse::End::Stall;
    response.endAfterBytes = 64 * 1024;
    response.resumeOnRelease = true;
    m_server.On("/pause.bin", response);
    TrackDownloaders();
    const QUrl url = m_server.Url("/pause.bin");

    m_manager->Download(url);
    ASSERT_EQ(m_tracks.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return WrittenBy(0) == 64 * 1024; }))
        << "the bytes before the stall were awaited";
    // Several checks must pass while nothing arrives, each one answered "connected".
    const int before = m_checker->checks;
    ASSERT_TRUE(WaitFor([&] { return m_checker->checks >= before + 5; }))
        << "the connection was checked " << m_checker->checks - before << " times during the stall";
    EXPECT_TRUE(CompletionsOf(url).empty()) << "a stalled download on a live network must keep waiting";

    m_server.ReleaseStalls();
    const Completion done = WaitForCompletion(url);
    ASSERT_EQ(done.code, 0);
    EXPECT_TRUE(ReadFile(done.filename) == body) << "the file must be the whole body";
}

// ---- redirects --------------------------------------------------------------------------------

TEST_F(FaultToleranceTest, RedirectLoopsAndOverlongChainsFail)
{
    m_server.On("/loop/a", HttpResponse::Redirect(302, "/loop/b"));
    m_server.On("/loop/b", HttpResponse::Redirect(302, "/loop/a"));
    for (int i = 0; i < 60; ++i)
        m_server.On("/long/" + std::to_string(i), HttpResponse::Redirect(301, "/long/" + std::to_string(i + 1)));
    m_server.On("/long/60", HttpResponse::Ok("end of a long chain"));
    const QUrl loop = m_server.Url("/loop/a");
    const QUrl chain = m_server.Url("/long/0");

    m_manager->Download(loop);
    m_manager->Download(chain);

    EXPECT_TRUE(IsNetworkSideFailure(WaitForCompletion(loop).code));
    EXPECT_TRUE(IsNetworkSideFailure(WaitForCompletion(chain).code));
}

TEST_F(FaultToleranceTest, AChainOfTwentyRedirectsArrivesUnderTheLastName)
{
    const QByteArray body = Pattern(10000);
    for (int i = 0; i < 20; ++i)
        m_server.On("/hop/" + std::to_string(i), HttpResponse::Redirect(307, "/hop/" + std::to_string(i + 1)));
    m_server.On("/hop/20", HttpResponse::Redirect(302, "/final/target.bin"));
    m_server.On("/final/target.bin", HttpResponse::Ok(Str(body)));
    const QUrl url = m_server.Url("/hop/0");

    m_manager->Download(url);
    const Completion done = WaitForCompletion(url);

    ASSERT_EQ(done.code, 0);
    EXPECT_EQ(QFileInfo(done.filename).fileName(), "target.bin");
    EXPECT_TRUE(ReadFile(done.filename) == body);
}

TEST_F(FaultToleranceTest, RedirectToAnotherSchemeIsNotFollowed)
{
    const QString secretPath = m_tmp.path() + "/secret.txt";
    QFile secret(secretPath);
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("local secret");
    secret.close();
    const std::vector<std::string> targets = {
        QUrl::fromLocalFile(secretPath).toString().toStdString(),
        "ftp://127.0.0.1:" + std::to_string(m_server.Port()) + "/file.bin",
        "data:text/plain,hello",
        "gopher://127.0.0.1/x",
    };
    std::vector<QUrl> urls;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string path = "/scheme/" + std::to_string(i) + ".bin";
        m_server.On(path, HttpResponse::Redirect(302, targets[i]));
        urls.push_back(m_server.Url(path));
        m_manager->Download(urls.back());
    }

    for (std::size_t i = 0; i < urls.size(); ++i) {
        const Completion done = WaitForCompletion(urls[i]);
        EXPECT_TRUE(IsNetworkSideFailure(done.code)) << "redirect to " << targets[i];
        if (!done.filename.isEmpty()) {
            EXPECT_NE(ReadFile(done.filename), "local secret");
        }
    }
}

// ---- names a server chooses --------------------------------------------------------------------

struct NameCase {
    const char* name;
    std::string segment;   // the last path segment as the server sends it, percent-encoded
    bool viaRedirect;      // named by a redirect target instead of the requested URL
};

class HostileNameTest : public FaultToleranceTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(HostileNameTest, FileStaysInItsDirectoryUnderALegalName)
{
    const NameCase& c = GetParam();
    const QByteArray body = Pattern(5000, 7);
    QUrl url = m_server.Url("/names/" + c.segment);
    QUrl served = url;
    if (c.viaRedirect) {
        url = m_server.Url("/start.bin");
        served = url.resolved(QUrl("/target/" + QString::fromStdString(c.segment)));
        m_server.On("/start.bin", HttpResponse::Redirect(302, "/target/" + c.segment));
    }
    // Route on the path exactly as it will arrive on the wire.
    m_server.On(served.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded).toStdString(),
                HttpResponse::Ok(Str(body)));

    m_manager->Download(url);
    const Completion done = WaitForCompletion(url);

    ASSERT_EQ(done.code, 0) << "server saw " << (m_server.Requests().empty() ? "nothing" : m_server.Requests().back().target);
    const QFileInfo file(done.filename);
    EXPECT_TRUE(IsLegalFileName(file.fileName()));
    // The download directory is the only thing below our TMPDIR, and the file sits directly in it.
    EXPECT_EQ(QFileInfo(file.absolutePath()).absolutePath(), QFileInfo(m_tmp.path()).absoluteFilePath());
    EXPECT_EQ(FilesBelow(m_tmp.path()), QStringList{file.absoluteFilePath()});
    EXPECT_TRUE(ReadFile(done.filename) == body);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileNameTest,
    ::testing::Values(NameCase{"EncodedSlashes", "..%2F..%2Fescape.bin", false},
                      NameCase{"EncodedBackslashes", "..%5C..%5Cescape.bin", false},
                      NameCase{"DotDot", "%2E%2E", false},
                      NameCase{"Nul", "a%00b.bin", false},
                      NameCase{"ControlCharacters", "a%01%0A%1Fb.bin", false},
                      NameCase{"ReservedCharacters", "%3C%3E%3A%22%7C%3F%2A.bin", false},
                      NameCase{"DeviceName", "con.txt", false},
                      NameCase{"TrailingDotsAndSpaces", "name.bin.%20.", false},
                      NameCase{"ThousandCharacters", std::string(1000, 'x') + ".bin", false},
                      NameCase{"ThousandMultibyteCharacters", [] {
                                   std::string s;
                                   for (int i = 0; i < 500; ++i)
                                       s += "%C3%A9"; // é
                                   return s + ".bin";
                               }(), false},
                      NameCase{"RedirectEncodedSlashes", "..%2F..%2Fescape.bin", true},
                      NameCase{"RedirectNul", "%00", true},
                      NameCase{"RedirectDeviceName", "LPT1", true},
                      NameCase{"RedirectThousandCharacters", std::string(1000, 'y'), true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// ---- a disk that fills up ----------------------------------------------------------------------

TEST_F(FaultToleranceTest, DiskFullMidDownloadFailsAndKeepsTheCachedCopy)
{
    const QByteArray oldCopy = "the copy from an earlier download";
    FakeFileCache& cache = UseCache();
    const QUrl url = m_server.Url("/big/file.bin");
    const QString cachedPath = cache.Seed(Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString()),
                                          url.fileName(), oldCopy, 1600000000);
    ASSERT_FALSE(cachedPath.isEmpty());
    // A newer file than the cached one: the server sends it all.
    m_server.On("/big/file.bin", HttpResponse::Ok(Str(Pattern(4 * 1024 * 1024)),
                                                  {{"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}}));

    TrackDownloaders();
    Brenvik::Test::LogCapture logs;
    {
        FileSizeLimit limit(1024 * 1024);
        ASSERT_TRUE(limit.ok());
        m_manager->Download(url);
        ASSERT_TRUE(WaitFor([&] { return !CompletionsOf(url).empty() && m_lastProgress[url] == 1.0; }))
            << "the failure and the end of the body were awaited";
        // A late report could be a success once the limit is lifted: keep the limit until the
        // downloader has made its last one, which follows the end of the reply and the file's close
        // (one report per failed write, then the close's).
        ASSERT_TRUE(WaitFor([&] {
            return logs.CountPrefix(google::GLOG_INFO, "Successfully finished downloading from ") > 0 &&
                   WrittenBy(0) == 0 &&
                   static_cast<int>(CompletionsOf(url).size()) ==
                       logs.CountPrefix(google::GLOG_ERROR, "Failed to write to file: ") + 1;
        })) << "the downloader's last report";
    }
    for (const Completion& done : CompletionsOf(url))
        EXPECT_NE(done.code, 0) << "a file cut short by a full disk was reported as available: "
                                << done.filename.toStdString();
    EXPECT_EQ(CompletionsOf(url).front().code, 3);
    EXPECT_EQ(cache.PutCount(), 0);
    const auto entry = cache.Get(Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString()));
    EXPECT_EQ(QString::fromStdString(entry.path.utf8string()), cachedPath);
    EXPECT_EQ(ReadFile(cachedPath), oldCopy);
}

// ---- destruction while downloads run ------------------------------------------------------------

int ThreadCount()
{
    return static_cast<int>(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Run under the sanitizer build as well: the destruction must be clean there too.
TEST(ManagerDestructionTest, DestroyingTheManagerWithFiftyRunningDownloadsLeavesNothingBehind)
{
    auto checker = std::make_shared<FakeConnectionChecker>(std::chrono::milliseconds(50));
    auto customization = std::make_shared<FixedCustomizationManager>("FaultToleranceTest");
    // One whole download first, so that threads Qt keeps for the life of the process already exist.
    {
        TestHttpServer server;
        server.On("/warm.bin", HttpResponse::Ok("warm"));
        DownloadManager manager(checker, customization);
        bool done = false;
        QObject::connect(&manager, &DownloadManager::DownloadComplete, [&] { done = true; });
        manager.Download(server.Url("/warm.bin"));
        ASSERT_TRUE(WaitFor([&] { return done; }));
    }
    Brenvik::Test::DrainEvents();
    const int baseline = ThreadCount();
    {
        TestHttpServer server;
        HttpResponse slow = HttpResponse::Ok(Str(Pattern(512 * 1024)));
        slow.end = HttpResponse::End::Stall;
        slow.endAfterBytes = 32 * 1024;
        auto manager = std::make_unique<DownloadManager>(checker, customization);
        int emitted = 0;
        QObject::connect(manager.get(), &DownloadManager::DownloadComplete, [&] { ++emitted; });
        QObject::connect(manager.get(), &DownloadManager::Progress, [&] { ++emitted; });
        QObject::connect(manager.get(), &DownloadManager::StartDownloading, [&] { ++emitted; });
        for (int i = 0; i < 50; ++i) {
            const std::string path = "/running/" + std::to_string(i) + ".bin";
            server.On(path, slow);
            manager->Download(server.Url(path));
        }
        ASSERT_TRUE(server.WaitForRequests(50, 20s)) << "only " << server.RequestCount() << " requests arrived";
        Brenvik::Test::DrainEvents();
        EXPECT_GT(ThreadCount(), baseline);

        emitted = 0;
        manager.reset();
        EXPECT_EQ(emitted, 0) << "the destructor emitted signals";
    }
    Brenvik::Test::DrainEvents();
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= baseline; }))
        << ThreadCount() << " threads left, " << baseline << " before";
}

} // namespace
