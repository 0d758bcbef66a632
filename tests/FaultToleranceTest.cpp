// What a host gets from DownloadManager when the network, the server or the disk misbehaves:
// a clear finish code and nothing half-written passed off as finished, or a complete,
// byte-identical file. Every fault is injected by the loopback test server or the test itself.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadManager.h"
#include "host/AbstractFileCache.h"
#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FakeFileCache.h"
#include "tests/support/FaultCase.h"
#include "tests/support/FileNames.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TrackedDownloader.h"
#include "tests/support/Wait.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QUrl>

#include <gmock/gmock.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::FakeFileCache;
using Brenvik::Test::FaultCase;
using Brenvik::Test::FilesBelow;
using Brenvik::Test::FileSizeLimit;
using Brenvik::Test::FixedCustomizationManager;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::IsLegalFileName;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::Pattern;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;
namespace FinishCode = Brenvik::Util::FinishCode;
using testing::Each;
using testing::Not;

struct Completion {
    int code;
    QUrl url;
    QString filename;
};

MATCHER_P(HasCode, code, "")
{
    return arg.code == code;
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::string Str(const QByteArray& bytes)
{
    return bytes.toStdString();
}

// A fault on the network side must end as finish code 2: a failure, and the right one (a file
// failure would send the host looking at its disk).
::testing::AssertionResult IsNetworkSideFailure(int finishCode)
{
    if (finishCode == FinishCode::NetworkFailure)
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
        m_manager = std::make_unique<DownloadManager>(
            m_checker, std::make_shared<FixedCustomizationManager>("FaultToleranceTest"));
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
        m_manager->SetCustomCreateDownloader(
            [this](Brenvik::Util::IDownloadObserver* observer,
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
    ASSERT_TRUE(WaitFor([&] { return WrittenBy(0) == 64 * 1024; })) << "the bytes before the stall were awaited";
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
    ASSERT_TRUE(WaitFor([&] { return WrittenBy(0) == 64 * 1024; })) << "the bytes before the stall were awaited";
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

// ---- the shared fault table --------------------------------------------------------------------

std::time_t HttpTime(const std::string& date)
{
    // Qt 6 reads no "GMT" zone in its RFC 2822 parser, so the HTTP date form is spelled out.
    QDateTime time =
        QLocale::c().toDateTime(QString::fromStdString(date), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    time.setTimeSpec(Qt::UTC);
    return time.toSecsSinceEpoch();
}

// One row of the fault table through the manager and its default downloader. The cache lives
// outside TMPDIR, so that every file below TMPDIR is one a download wrote.
class FaultTableTest : public FaultToleranceTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        FaultToleranceTest::SetUp();
        ASSERT_TRUE(m_cacheRoot.isValid() && m_secretDir.isValid());
        m_secret = m_secretDir.filePath("secret.txt");
        QFile secret(m_secret);
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly) && secret.write(kSecret) == qint64(sizeof kSecret - 1));
    }

    static constexpr const char kSecret[] = "local secret";
    QTemporaryDir m_cacheRoot;
    QTemporaryDir m_secretDir;
    QString m_secret;
};

TEST_P(FaultTableTest, EndsAsTheRowSays)
{
    const FaultCase& c = GetParam();
    c.serve(m_server, m_secret);
    const QUrl url = m_server.Url(c.path);
    m_cache = std::make_shared<FakeFileCache>(m_cacheRoot.path());
    m_manager->SetCache(m_cache);
    const std::string key = Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString());
    QString cachedPath;
    if (c.cached) {
        cachedPath = m_cache->Seed(key, url.fileName(), c.cached->contents, HttpTime(c.cached->lastModified));
        ASSERT_FALSE(cachedPath.isEmpty());
    }
    TrackDownloaders();
    Brenvik::Test::LogCapture logs;

    Completion first{-1, url, {}};
    {
        std::optional<FileSizeLimit> limit;
        if (c.fileSizeLimit > 0) {
            limit.emplace(c.fileSizeLimit);
            ASSERT_TRUE(limit->ok());
        }
        m_manager->Download(url);
        first = WaitForCompletion(url);
        ASSERT_EQ(m_tracks.size(), 1u);
        // A later report must be seen as well (under the limit, where it could turn into a
        // success once lifted). A failed task's downloader goes; one that failed writing stays and
        // makes its last report after the end of the reply and the file's close, one per failed
        // write before it.
        if (c.outcome == FaultCase::Outcome::NetworkFailure) {
            ASSERT_TRUE(WaitFor([&] { return m_tracks[0]->destroyed.load(); }))
                << "the downloader was never disposed of";
        }
        if (c.outcome == FaultCase::Outcome::FileFailure) {
            ASSERT_TRUE(WaitFor([&] {
                return logs.CountPrefix(google::GLOG_INFO, "Successfully finished downloading from ") > 0 &&
                       WrittenBy(0) == 0 &&
                       static_cast<int>(CompletionsOf(url).size()) ==
                           logs.CountPrefix(google::GLOG_ERROR, "Failed to write to file: ") + 1;
            })) << "the downloader's last report";
        }
    }
    const std::vector<Completion> all = CompletionsOf(url);

    switch (c.outcome) {
    case FaultCase::Outcome::File: {
        ASSERT_EQ(first.code, FinishCode::FileAvailable)
            << "server saw " << (m_server.Requests().empty() ? "nothing" : m_server.Requests().back().target);
        EXPECT_TRUE(ReadFile(first.filename) == c.body) << "the file must hold exactly the bytes sent";
        const QFileInfo file(first.filename);
        EXPECT_TRUE(IsLegalFileName(file.fileName()));
        if (!c.fileName.isEmpty()) {
            EXPECT_EQ(file.fileName(), c.fileName);
        }
        // Directly in a download directory of its own below TMPDIR, or moved into the cache; and
        // no other file below TMPDIR.
        const bool inDownloadDir =
            QFileInfo(file.absolutePath()).absolutePath() == QFileInfo(m_tmp.path()).absoluteFilePath();
        const bool inCache = file.absoluteFilePath().startsWith(QFileInfo(m_cacheRoot.path()).absoluteFilePath() + "/");
        EXPECT_TRUE(inDownloadDir || inCache) << file.absoluteFilePath().toStdString();
        const QStringList below = FilesBelow(m_tmp.path());
        EXPECT_TRUE(below == (inCache ? QStringList{} : QStringList{file.absoluteFilePath()}))
            << below.join(", ").toStdString();
        break;
    }
    case FaultCase::Outcome::NetworkFailure:
        for (const Completion& done : all)
            EXPECT_TRUE(IsNetworkSideFailure(done.code)) << "must end as a failure, never as a file";
        EXPECT_EQ(m_cache->PutCount(), 0) << "a partial file must not reach the cache";
        for (const Completion& done : all) {
            if (!done.filename.isEmpty()) {
                EXPECT_NE(ReadFile(done.filename), kSecret);
            }
        }
        break;
    case FaultCase::Outcome::FileFailure:
        EXPECT_EQ(first.code, FinishCode::FileFailure);
        EXPECT_THAT(all, Each(Not(HasCode(FinishCode::FileAvailable))))
            << "a file cut short by a full disk was reported as available";
        EXPECT_EQ(m_cache->PutCount(), 0);
        break;
    }
    if (c.cached) {
        const auto entry = m_cache->Get(key);
        EXPECT_EQ(QString::fromStdString(entry.path.utf8string()), cachedPath);
        EXPECT_TRUE(ReadFile(cachedPath) == c.cached->contents) << "the cached copy must survive";
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTableTest, ::testing::ValuesIn(Brenvik::Test::FaultCases()),
                         [](const auto& info) { return Brenvik::Test::ParamName(info.param); });
INSTANTIATE_TEST_SUITE_P(DISABLED_QtResendFault, FaultTableTest,
                         ::testing::ValuesIn(Brenvik::Test::QtResendFaultCases()),
                         [](const auto& info) { return Brenvik::Test::ParamName(info.param); });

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
