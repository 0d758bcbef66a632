// Answers that real servers give and that a downloader gets wrong easily: encoded bodies with a
// length, bodies that inflate enormously, files dated 1970, parts nobody asked for, header floods.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadSettings.h"
#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"
#include "DownloadManager/GetUrlRemoteMetadata.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/TestTransport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <any>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace Brenvik::Util {
namespace {

using Brenvik::Test::ReadFile;

using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;

// Plain ints, because the results and the case tables below hold codes as int.
constexpr int kWritten = static_cast<int>(ResultCode::Written);
constexpr int kNotModified = static_cast<int>(ResultCode::NotModified);
constexpr int kNetworkFailure = static_cast<int>(ResultCode::NetworkFailure);

// Resident memory in KiB from /proc/self/status ("VmRSS", or "VmHWM" for the peak).
long StatusKiB(const std::string& field)
{
    // The name is matched together with its colon, so a longer field with the same beginning is
    // not taken. For "VmRSS:   5120 kB" six characters are compared, and stol skips the blanks,
    // reads 5120 and stops before the unit. An unreadable file or an absent field gives -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Makes VmHWM start again from the current resident size, so a later peak belongs to what follows.
bool ResetPeakResident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    // The flush sends the buffered byte to the kernel now; a refusal would otherwise surface in
    // the destructor, where nobody sees it.
    return static_cast<bool>(clear.flush());
}

// Builds the same text for the same size, so an expected body can be computed again instead of
// stored. The letter depends on the offset: index 4 gives 28 % 26 = 2, 'c', and after every 251
// bytes the sequence moves on by one more letter.
std::string Pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Gives each test its own server, observer and temporary directory. Tests either go through
// Fetch(), which uses the default downloader, or build a downloader themselves and attach it to
// the same observer.
class HostileServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        // m_tmp was made before this line and so lies in the old temporary directory; temporary
        // files that follow TMPDIR from here on land inside it and go away with it.
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
    }
    void TearDown() override
    {
        // The downloader goes first, while the observer and the server it works with still exist
        // and TMPDIR still has the test's value.
        m_downloader.reset();
        qputenv("TMPDIR", m_oldTmpDir);
    }

    // Downloads `path` and waits for the first finish report.
    IDownloader::Result Fetch(const std::string& path, const QString& cachedFile = {}, std::time_t cachedTime = 0)
    {
        // Held by the fixture, so the downloader is still alive while the caller looks at the
        // result; the next call replaces it.
        m_downloader = std::make_unique<DownloaderQt>(
            &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
        m_downloader->Download(m_server.Url(path), QStringLiteral("test-agent"), cachedFile, cachedTime);
        // Any finish report ends the wait, including one left from an earlier download. A test
        // that fetches more than once therefore clears m_observer.reports in between.
        const bool finished = WaitFor([&] { return !m_observer.Finishes().empty(); });
        EXPECT_TRUE(finished) << "no finish report for " << path;
        // Without a report there is no front() to read, so a made-up result with code -1 stands
        // in, and the caller's own checks fail as well.
        return finished ? m_observer.Finishes().front().result : IDownloader::Result{-1, 0, {}};
    }

    QTemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server;
    Brenvik::Test::RecordingObserver m_observer;
    // Declared last and so destroyed first, before the observer to which it was given a raw
    // pointer.
    std::unique_ptr<DownloaderQt> m_downloader;
};

TEST_F(HostileServerTest, GzipBodyWithALengthIsSavedAsSentAndACutOneFails)
{
    const std::string original = Pattern(400000);
    const HttpResponse whole = HttpResponse::Gzipped(original);
    HttpResponse cut = whole;
    cut.end = HttpResponse::End::Close;
    // Enough for a valid gzip beginning, so what gives the cut away is the missing rest and not
    // the first bytes.
    cut.endAfterBytes = whole.body.size() / 3;
    struct Case {
        const char* what;
        HttpResponse response;
        int code;
    };
    for (const Case& c : {Case{"whole", whole, kWritten}, Case{"cut after a third", cut, kNetworkFailure}}) {
        SCOPED_TRACE(c.what);
        m_observer.reports.clear();
        m_server.On("/archive.tar.gz", c.response);
        const IDownloader::Result result = Fetch("/archive.tar.gz");
        EXPECT_EQ(result.code, c.code);
        if (c.code == kWritten) {
            EXPECT_TRUE(ReadFile(result.filename) == QByteArray::fromStdString(whole.body))
                << "the compressed bytes, as the server holds them; got " << QFileInfo(result.filename).size();
        }
        // When the caller sets Accept-Encoding, Qt passes the body on as received. Left to itself
        // it would ask for compression and inflate the answer, and the saved archive would no
        // longer match the server's.
        EXPECT_EQ(m_server.Requests().back().Header("Accept-Encoding"), "identity");
    }
}

TEST_F(HostileServerTest, GzipBombIsSavedCompressedWithoutInflatingInMemory)
{
    // 16 << 10 is 16384 KiB, or 16 MiB; shifted by 10 once more below, it gives the 16777216 zero
    // bytes that are compressed.
    constexpr long kInflatedKiB = 16 << 10;
    HttpResponse bomb = HttpResponse::Gzipped(std::string(kInflatedKiB << 10, '\0'));
    // Makes sure that the body really is tiny beside its inflated size, otherwise the memory limit
    // below would prove nothing.
    ASSERT_LT(bomb.body.size(), 20000u);
    // Copied before the response is moved into the server, for the comparison at the end.
    const std::string compressed = bomb.body;
    m_server.On("/zeros.gz", std::move(bomb));
    // The first download of a process sets up Qt's network stack; that is not the body's cost.
    m_server.On("/warm-up", HttpResponse::Ok("warm"));
    ASSERT_EQ(Fetch("/warm-up").code, kWritten);
    m_observer.reports.clear();

    // Has to come after the body was built and the warm-up was fetched: making the 16 MiB of zeros
    // already raised the peak, and without the reset that would count as growth.
    ASSERT_TRUE(ResetPeakResident()) << "cannot reset the peak resident size";
    const long before = StatusKiB("VmRSS");
    const IDownloader::Result result = Fetch("/zeros.gz");
    // The peak since the reset minus the size just before the download, so memory that was taken
    // and given back in between counts too.
    const long growth = StatusKiB("VmHWM") - before;

    EXPECT_EQ(result.code, kWritten);
    EXPECT_TRUE(ReadFile(result.filename) == QByteArray::fromStdString(compressed))
        << "saved " << QFileInfo(result.filename).size() << " bytes instead of the " << compressed.size() << " sent";
    // The limit is 8192 KiB, half of the inflated size: room for ordinary buffers, but not for the
    // whole inflated body.
    EXPECT_LT(growth, kInflatedKiB / 2) << "peak resident growth in KiB";
}

TEST_F(HostileServerTest, FileDated1970IsFetchedWithoutACopyAndRevalidatedWithOne)
{
    // A file date of 1970 becomes time 0, the same number that Fetch() passes as cachedTime when
    // there is no copy. The two must not be confused.
    m_server.On("/reproducible.bin", HttpResponse::DatedEpoch("built from source"));
    const QString cachedFile = m_tmp.path() + "/cache/reproducible.bin";
    ASSERT_TRUE(QDir().mkpath(m_tmp.path() + "/cache"));
    {
        QFile file(cachedFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("built from source") > 0);
    }
    struct Case {
        const char* what;
        QString cachedFile;
        std::time_t cachedTime;
        int code;
        bool conditional; // the request carries If-Modified-Since
    };
    // The second row's cached time lies in 2015, later than the server's 1970 date, so the
    // conditional request finds nothing newer.
    const Case cases[] = {
        {"no cached copy", {}, 0, kWritten, false},
        {"a cached copy", cachedFile, 1445412480, kNotModified, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_observer.reports.clear();
        // The count before the download is also the index of its first request, which is the one
        // examined below.
        const std::size_t before = m_server.RequestCount();
        const IDownloader::Result result = Fetch("/reproducible.bin", c.cachedFile, c.cachedTime);
        EXPECT_EQ(result.code, c.code);
        // Holds for both rows: after "not modified" the result must still name a file with the
        // content.
        EXPECT_EQ(ReadFile(result.filename), "built from source");
        const std::vector<HttpRequest> requests = m_server.Requests();
        // Guards the indexing that follows; without a new request requests[before] would read past
        // the end.
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(requests[before].HasHeader("If-Modified-Since"), c.conditional)
            << requests[before].Header("If-Modified-Since");
        if (c.code == kWritten) {
            // Here 0 is a real date taken from the answer and not a sign that the date is missing.
            EXPECT_EQ(result.mtime, 0) << "the server's own date";
        }
    }
}

TEST_F(HostileServerTest, PartNobodyAskedForIsNotTheFile)
{
    // 1000 bytes offered as a part of a 50000-byte file. Saved as they are, they would look like a
    // finished download.
    m_server.On("/file.iso", HttpResponse::Partial(Pattern(1000), 0, 50000));
    const IDownloader::Result result = Fetch("/file.iso");
    EXPECT_EQ(result.code, kNetworkFailure);
    // Shows that the downloader did not bring the partial answer about by asking for a range.
    EXPECT_FALSE(m_server.Requests().front().HasHeader("Range"));
}

// Qt reads a body of an unreadable length up to the connection's end, which a kept-alive
// connection never brings: without a check such a download stalls instead of failing.
TEST_F(HostileServerTest, AMalformedContentLengthFailsAtOnceInBothDownloaders)
{
    // A negative number, no number, one beyond the signed 64-bit range, two numbers with a blank
    // between them, and a list whose values disagree.
    const char* const lengths[] = {"-5", "abc", "12345678901234567890", "5 5", "5, 6"};
    for (const bool resumable : {false, true}) {
        for (std::size_t i = 0; i < std::size(lengths); ++i) {
            const char* length = lengths[i];
            SCOPED_TRACE(std::string(resumable ? "resumable, " : "default, ") + length);
            m_observer.reports.clear();
            // Each combination has its own path, such as "/len0d" and "/len0r", so that the
            // request count below belongs to one download.
            const std::string path = "/len" + std::to_string(i) + (resumable ? "r" : "d");
            HttpResponse response = HttpResponse::Ok("hello", {{"Content-Length", length}});
            m_server.On(path, response);
            std::unique_ptr<IDownloader> downloader;
            IDownloadReasonSource* reasons = nullptr;
            if (resumable) {
                ResumableDownloaderOptions options;
                // Retries are allowed on purpose: a single request then shows that the downloader
                // chose not to repeat, and not that it was unable to.
                options.retries = 3;
                options.transport = Brenvik::Test::TestTransport();
                auto made = std::make_unique<ResumableDownloaderQt>(
                    &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), options, nullptr);
                // Taken while the concrete type is still known, since the pointer is handed on as
                // an IDownloader in the next line. The object itself stays where it is, so
                // `reasons` remains valid.
                reasons = made.get();
                downloader = std::move(made);
            } else {
                auto made = std::make_unique<DownloaderQt>(
                    &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
                reasons = made.get();
                downloader = std::move(made);
            }
            // Lets the observer store the reason together with the finish report. The lambda holds
            // a raw pointer into the downloader, which is why it is cleared once the downloader is
            // gone.
            m_observer.reasonOfFinish = [reasons] { return reasons->FinishReason(); };
            downloader->Download(m_server.Url(path), QStringLiteral("test-agent"), {}, 0);
            ASSERT_TRUE(WaitFor([&] { return !m_observer.Finishes().empty(); })) << "a stall";
            const auto finish = m_observer.Finishes().front();
            EXPECT_EQ(finish.result.code, kNetworkFailure);
            EXPECT_STREQ(DownloadReason::CategoryName(finish.reason.category), "bad-response")
                << finish.reason.message.toStdString();
            EXPECT_EQ(m_server.Requests(path).size(), 1u) << "no retry of an answer that cannot be read";
            downloader.reset();
            m_observer.reasonOfFinish = nullptr;
        }
    }
}

// Off by default: a silent server then only meets the connection check, as before.
TEST_F(HostileServerTest, TheDefaultDownloaderGivesUpOnASilentOrStalledServerOnlyWhenTold)
{
    // Two ways of going quiet: no answer at all, and an answer that stops after 1000 of its 100000
    // bytes. The connect limit covers the first and the stall limit the second.
    HttpResponse silent = HttpResponse::Ok("never");
    silent.end = HttpResponse::End::NoResponse;
    HttpResponse stalled = HttpResponse::Ok(Pattern(100000));
    stalled.end = HttpResponse::End::Stall;
    stalled.endAfterBytes = 1000;
    m_server.On("/silent", silent);
    m_server.On("/stalled", stalled);
    struct Case {
        const char* path;
        // 0 switches a limit off, so the first two rows test one limit alone. In the third both
        // are set, and the shorter stall limit has to act once the answer has begun.
        int connectMs, stallMs;
        DownloadReason::Category category;
        const char* says;
    };
    const Case cases[] = {
        {"/silent", 100, 0, DownloadReason::Category::TimedOut, "no answer within 0.1 s"},
        {"/stalled", 0, 100, DownloadReason::Category::Stalled, "no data for 0.1 s"},
        {"/stalled", 5000, 100, DownloadReason::Category::Stalled, "no data for 0.1 s"},
    };
    // Set on the downloader itself, and asked for through the public factory's settings.
    for (const bool throughFactory : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.connectMs) + "/" + std::to_string(c.stallMs) +
                         (throughFactory ? " through the factory" : " set on the downloader"));
            m_observer.reports.clear();
            std::unique_ptr<IDownloader> downloader;
            if (throughFactory) {
                Brenvik::Util::DownloadSettings settings;
                settings.connectTimeoutMs = c.connectMs;
                settings.stallTimeoutMs = c.stallMs;
                downloader = Brenvik::Util::CreateDefaultDownloader(
                    &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr, {}, settings);
            } else {
                auto own = std::make_unique<DownloaderQt>(
                    &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
                own->SetTimeouts(c.connectMs, c.stallMs);
                downloader = std::move(own);
            }
            // The factory returns the plain interface, so the reason source has to be found by a
            // cast; the same line then serves both ways of building.
            auto* reasons = dynamic_cast<Brenvik::Util::IDownloadReasonSource*>(downloader.get());
            ASSERT_NE(reasons, nullptr);
            m_observer.reasonOfFinish = [reasons] { return reasons->FinishReason(); };
            downloader->Download(m_server.Url(c.path), QStringLiteral("test-agent"), {}, 0);
            ASSERT_TRUE(WaitFor([&] { return !m_observer.Finishes().empty(); }));
            const auto finish = m_observer.Finishes().front();
            EXPECT_EQ(finish.result.code, kNetworkFailure);
            EXPECT_EQ(finish.reason.category, c.category) << finish.reason.message.toStdString();
            EXPECT_EQ(finish.reason.message.toStdString(), c.says);
            m_observer.reasonOfFinish = nullptr;
            downloader.reset();
            // Lets go of the answer that the server still holds for this row, so that the next one
            // starts without it.
            m_server.ReleaseStalls();
        }
    }
    // Without time-outs nothing ends the held download.
    m_observer.reports.clear();
    DownloaderQt patient(&m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
    patient.Download(m_server.Url("/stalled"), QStringLiteral("test-agent"), {}, 0);
    // Waits until the server is really holding an answer back. Otherwise the quiet period below
    // could pass before the download had even reached that point.
    ASSERT_TRUE(m_server.WaitForHeld(1));
    Brenvik::Test::DrainEvents(50);
    EXPECT_TRUE(m_observer.Finishes().empty());
    m_server.ReleaseStalls();
}

// The stall limit counts from the latest byte, not from the answer: a body that keeps coming,
// however long it takes in all, is never cut.
TEST_F(HostileServerTest, ABodyThatKeepsComingOutlastsTheStallLimitInBothDownloaders)
{
    // The body goes out in 20 pieces, and the whole transfer takes more than three times this
    // limit. A timer started once at the answer and never renewed would fire in the middle, while
    // the pauses of 100 ms leave a wide margin.
    constexpr int kStallMs = 600;
    HttpResponse steady = HttpResponse::Ok(Pattern(20000));
    steady.pieceSize = 1000;
    steady.pieceDelay = std::chrono::milliseconds(100); // 2 s in all, a piece every sixth of the limit
    m_server.On("/steady", steady);
    for (const bool resumable : {false, true}) {
        SCOPED_TRACE(resumable ? "resumable" : "default");
        m_observer.reports.clear();
        // Both downloaders use the same path, so the second one's requests are counted from here.
        const std::size_t requestsBefore = m_server.Requests("/steady").size();
        std::unique_ptr<IDownloader> downloader;
        IDownloadReasonSource* reasons = nullptr;
        if (resumable) {
            ResumableDownloaderOptions options;
            options.stallTimeoutMs = kStallMs;
            options.retries = 0; // a cut would show as the end, not hide behind a retry
            options.transport = Brenvik::Test::TestTransport();
            auto made = std::make_unique<ResumableDownloaderQt>(
                &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), options, nullptr);
            reasons = made.get();
            downloader = std::move(made);
        } else {
            auto made = std::make_unique<DownloaderQt>(
                &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
            // The connect limit stays off, so that the stall limit is the one thing that could end
            // this download early.
            made->SetTimeouts(0, kStallMs);
            reasons = made.get();
            downloader = std::move(made);
        }
        m_observer.reasonOfFinish = [reasons] { return reasons->FinishReason(); };
        downloader->Download(m_server.Url("/steady"), QStringLiteral("test-agent"), {}, 0);
        ASSERT_TRUE(WaitFor([&] { return !m_observer.Finishes().empty(); }));
        const auto finish = m_observer.Finishes().front();
        EXPECT_EQ(finish.result.code, kWritten) << finish.reason.message.toStdString();
        // Exactly one more request: the body arrived in one go and was not pieced together by a
        // second attempt.
        EXPECT_EQ(m_server.Requests("/steady").size(), requestsBefore + 1);
        downloader.reset();
        m_observer.reasonOfFinish = nullptr;
    }
}

TEST_F(HostileServerTest, TheDefaultDownloadersStatusFollowsItsPhases)
{
    using Phase = IDownloadStatusSource::Phase;
    const std::string body = Pattern(200000);
    m_server.On("/moved", HttpResponse::Redirect(302, "/file.bin"));
    m_server.On("/file.bin", HttpResponse::Ok(body));
    DownloaderQt downloader(&m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
    EXPECT_EQ(downloader.CurrentStatus().phase, Phase::Idle);
    EXPECT_FALSE(downloader.CurrentStatus().canPause);
    std::vector<Phase> phases;
    // Records the phase that CurrentStatus() reports at the moment of each notification, so the
    // status has to be up to date before the callback is called.
    downloader.SetStatusChangedCallback([&] { phases.push_back(downloader.CurrentStatus().phase); });
    downloader.Download(m_server.Url("/moved"), QStringLiteral("test-agent"), {}, 0);
    ASSERT_TRUE(WaitFor([&] { return !m_observer.Finishes().empty(); }));
    EXPECT_EQ(m_observer.Finishes().front().result.code, kWritten);
    // Compares the whole sequence: an extra notification, such as a second Connecting for the
    // redirected request, would fail it.
    EXPECT_THAT(phases, testing::ElementsAre(Phase::Connecting, Phase::Receiving, Phase::Ended))
        << "the redirection's hop is part of connecting";
    const IDownloadStatusSource::Status end = downloader.CurrentStatus();
    // Both counts refer to the 200000 bytes of the final file, without anything from the
    // redirection.
    EXPECT_EQ(end.bytesReceived, static_cast<qint64>(body.size()));
    EXPECT_EQ(end.bytesTotal, static_cast<qint64>(body.size()));
    // An ended download has no further attempt planned.
    EXPECT_FALSE(end.nextAttemptAt.isValid());
}

TEST_F(HostileServerTest, RedirectToAnotherOriginIsFollowed)
{
    // Mirrors and download hosts live on other hosts and ports than the page that links them.
    TestHttpServer mirror;
    mirror.On("/pool/release-1.2.tar.gz",
              HttpResponse::Ok("from the mirror", {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));
    m_server.On("/latest", HttpResponse::Redirect(302, mirror.Url("/pool/release-1.2.tar.gz").toStdString()));
    // Same host but another port is already another origin, so this makes sure the redirection
    // really crosses one.
    ASSERT_NE(mirror.Port(), m_server.Port());

    const IDownloader::Result result = Fetch("/latest");
    EXPECT_EQ(result.code, kWritten);
    EXPECT_EQ(ReadFile(result.filename), "from the mirror");
    // The name comes from the address that finally answered, not from "/latest".
    EXPECT_EQ(QFileInfo(result.filename).fileName(), "release-1.2.tar.gz");
    EXPECT_EQ(result.mtime, 1445412480);

    const UrlRemoteMetadata metadata = GetUrlRemoteMetadata(m_server.Url("/latest"), 20000, 5);
    // 15 is the length of "from the mirror", so the size is that of the target and not of the
    // redirecting answer.
    EXPECT_EQ(metadata.size, 15) << "the metadata query follows it too";
    EXPECT_EQ(metadata.lastModified.toSecsSinceEpoch(), 1445412480);
}

// Qt 6.4 never finishes a reply with more than 100 header fields on a kept-alive connection, nor
// reports an error: the download hangs until a stall limit ends it. On Qt 5 the header block is
// parsed whole (its time grows with the square of the lines) and then refused by size.
#if QT_VERSION_MAJOR >= 6
#define UNLESS_QT6_HANGS(name) DISABLED_##name
#else
#define UNLESS_QT6_HANGS(name) name
#endif

// On Qt 6 the macro puts GoogleTest's DISABLED_ prefix before the name: the test is still compiled
// and counted as disabled, but it does not run by default. On Qt 5 the name stays as it is.
TEST_F(HostileServerTest, UNLESS_QT6_HANGS(HugeHeaderBlockIsRefused))
{
    struct Case {
        const char* what;
        std::size_t lines; // about 20 bytes each
        int code;
    };
    // At about 20 bytes a line the rows come to roughly 2000, 6000 and 120000 bytes. The last one
    // alone passes 100 KiB, which is 102400 bytes, and so is the one expected to fail.
    const Case cases[] = {
        {"just within Qt 6's count", 99, kWritten},
        {"past Qt 6's count, within the size", 300, kWritten},
        {"more than 100 KiB", 6000, kNetworkFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_observer.reports.clear();
        HttpResponse r = HttpResponse::Ok("body");
        r.floodHeaderLines = c.lines;
        m_server.On("/flood.bin", r);
        const IDownloader::Result result = Fetch("/flood.bin");
        EXPECT_EQ(result.code, c.code);
        if (c.code == kWritten) {
            // In the accepted rows the flood must not disturb the body that follows the headers.
            EXPECT_EQ(ReadFile(result.filename), "body");
        }
    }
}

} // namespace
} // namespace Brenvik::Util
