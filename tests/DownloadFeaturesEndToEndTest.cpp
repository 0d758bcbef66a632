// Rate limits, expected digests and server-given names through both downloaders and the manager,
// against the loopback server.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "DownloadManager/DownloaderQt/FileWriterQt.h"
#include "DownloadManager/Engine/ReplyWriteChannel.h"
#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"
#include "DownloadManager/Engine/RateLimiter.h"
#include "DownloadManager/IResumeStateSource.h"
#include "DownloadManager/IServerFileNameSource.h"
#include "DownloadManager/TransferEnvironment.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FakeFileCache.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/TestTransport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QThread>

#include <gmock/gmock.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::LogCapture;
using Brenvik::Test::RangeResponse;
using Brenvik::Test::RecordingObserver;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloaderQt;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::DownloadReason;
using Brenvik::Util::DownloadSettings;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;
using Brenvik::Util::IDownloadReasonSource;
using Brenvik::Util::ResumableDownloaderOptions;
using Brenvik::Util::ResumableDownloaderQt;
using Category = DownloadReason::Category;
namespace ResultCode = Brenvik::Util::ResultCode;
using testing::HasSubstr;

// The test parameter. Make uses it to choose the factory, and the rate limit tests use it again to
// choose the class they cast m_downloader to. Both must go by the same value, because a
// static_cast to the wrong class is undefined behaviour and nothing checks it at run time.
enum class Kind { Default, Resumable };

// Googletest builds the test names from this, so the results must be unique within a suite and
// hold only letters, digits and underscores.
std::string KindName(const testing::TestParamInfo<Kind>& info)
{
    return info.param == Kind::Default ? "Default" : "Resumable";
}

// toHex gives lower-case digits. The mismatch test searches the failure message for exactly this
// text, so a downloader that wrote its digests in upper case would fail there.
std::string Hex(const QByteArray& body, QCryptographicHash::Algorithm algorithm)
{
    return QCryptographicHash::hash(body, algorithm).toHex().toStdString();
}

QString Sha256Expectation(const QByteArray& body)
{
    return QString::fromStdString("sha256=" + Hex(body, QCryptographicHash::Sha256));
}

// The bytes a limit lets through in `ms`, and the limiter's burst on top.
qint64 AllowedBytes(qint64 rate, qint64 ms)
{
    // The multiplication comes first because the division drops fractions: 400,000 B/s over 1,500
    // ms gives 600,000, while 1500 / 1000 taken first would count one second only. The burst is
    // asked of a RateLimiter with the same rate, so the bound follows the limiter if its burst
    // changes.
    return rate * ms / 1000 + Brenvik::Util::RateLimiter(rate).Burst();
}

// Makes either downloader with the same settings, as a host's factory would.
std::unique_ptr<IDownloader> Make(Kind kind, IDownloadObserver* observer,
                                  const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& checker,
                                  const DownloadSettings& settings, ResumableDownloaderOptions options = {},
                                  const std::shared_ptr<Brenvik::Util::TransferEnvironment>& environment = nullptr)
{
    // The default downloader takes the settings as they are. The options are not passed on here,
    // so a test that depends on them has to run with Kind::Resumable.
    if (kind == Kind::Default)
        return Brenvik::Util::CreateDefaultDownloader(observer, checker, environment, {}, settings);
    // The resumable factory takes no DownloadSettings, so the three values are copied into its
    // options. They replace whatever the caller put in those fields: a test sets its limit, digest
    // and name choice in the settings, and only the rest, such as the partial file, in the
    // options.
    options.rateLimitBytesPerSecond = settings.rateLimitBytesPerSecond;
    options.expectedDigest = settings.expectedDigest;
    options.useServerFileName = settings.useServerFileName;
    // One millisecond between attempts keeps the tests with cut answers quick. This too overrides
    // what the caller's options say.
    options.backoffStartMs = 1;
    options.backoffCapMs = 1;
    options.transport = Brenvik::Test::TestTransport();
    return Brenvik::Util::CreateResumableDownloader(observer, checker, options, environment);
}

// Runs one downloader against a loopback server. A test registers its answers, calls Start and
// then WaitForFinish, which hands back the first finish report. A test that loops over cases
// repeats this with the same fixture and clears the observer's reports before each Start.
class DownloadFeaturesTest : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        // Qt takes its temporary directory from TMPDIR on Unix, so downloads without a path of
        // their own land in m_tmp and are removed with it. NamesTheFileAsTheServerDoes relies on
        // this when it checks the directory a file was saved in.
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
    }
    void TearDown() override
    {
        // Only a failed test prints what the log, the server and the observer recorded. It happens
        // before the downloader is reset, so the output shows the state in which the test ended.
        if (HasFailure()) {
            for (const std::string& line : m_log.Texts())
                std::cerr << "  log: " << line << "\n";
            for (const auto& request : m_server.Requests())
                std::cerr << "  request: " << request.method << " " << request.target << " range ["
                          << request.Header("Range") << "]\n";
            for (const auto& r : m_observer.Finishes())
                std::cerr << "  finish: code " << r.result.code << " " << r.result.filename.toStdString() << " "
                          << DownloadReason::CategoryName(r.reason.category) << " " << r.reason.message.toStdString()
                          << "\n";
        }
        // The downloader goes while the observer it was given by raw pointer still exists, and
        // before TMPDIR changes back, so its clean-up still sees the test's directory.
        m_downloader.reset();
        qputenv("TMPDIR", m_oldTmpDir);
    }

    void Start(const std::string& path, const DownloadSettings& settings, ResumableDownloaderOptions options = {})
    {
        m_downloader = Make(GetParam(), &m_observer, m_checker, settings, std::move(options));
        // The reason is read through m_downloader at the moment of the finish, so the hook is set
        // after the new downloader is in place and before Download can report anything. The cast
        // is to a reference: a downloader without IDownloadReasonSource throws std::bad_cast
        // instead of giving an empty reason.
        m_observer.reasonOfFinish = [this] {
            return dynamic_cast<IDownloadReasonSource&>(*m_downloader).FinishReason();
        };
        // Started before the request goes out, so the measured time covers the whole transfer and
        // the bytes allowed for it are not counted too low.
        m_clock.start();
        m_downloader->Download(m_server.Url(path), "features-test", {}, 0);
    }

    // The finish report, once one came.
    const RecordingObserver::Report* WaitForFinish(int timeoutMs = Brenvik::Test::kWaitMs)
    {
        // Returns null on a timeout, which is why the callers assert the pointer before they use
        // it. A report left from an earlier case would satisfy the wait at once, hence the
        // clearing of reports in the loops.
        if (!WaitFor([&] { return !m_observer.Finishes().empty(); }, timeoutMs))
            return nullptr;
        // Taken when the wait notices the finish, which may be a little after it. That can only
        // raise the number of bytes allowed, so a slow machine does not make a limit test fail.
        m_finishedAfterMs = m_clock.elapsed();
        // A copy, so the returned pointer outlives a clearing of the observer's reports. It points
        // to the one member, which the next call overwrites.
        m_finish = m_observer.Finishes().front();
        return &m_finish;
    }

    // Members are destroyed in reverse order, so the directory, declared first, is removed after
    // the server, the observer and the downloader are gone.
    QTemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server;
    LogCapture m_log;
    RecordingObserver m_observer;
    std::shared_ptr<FakeConnectionChecker> m_checker = std::make_shared<FakeConnectionChecker>();
    std::unique_ptr<IDownloader> m_downloader;
    QElapsedTimer m_clock;
    qint64 m_finishedAfterMs = 0;
    RecordingObserver::Report m_finish;
};

// Checks the limit from one side: the download may be slower than the limit, up to the wait's
// timeout, but not faster. The content is compared as well, since a limiter that lost or repeated
// bytes could still keep to the rate.
TEST_P(DownloadFeaturesTest, ReadsNoFasterThanItsLimit)
{
    constexpr qint64 kRate = 400'000;
    const QByteArray body = Brenvik::Test::Body(1'200'000); // three seconds at the limit
    m_server.On("/limited.bin", HttpResponse::Ok(body.toStdString()));
    DownloadSettings settings;
    settings.rateLimitBytesPerSecond = kRate;
    Start("/limited.bin", settings);
    const auto* finish = WaitForFinish();
    ASSERT_TRUE(finish) << "the limited download never finished";
    ASSERT_EQ(finish->result.code, ResultCode::Written);
    EXPECT_EQ(Brenvik::Test::ReadFile(finish->result.filename), body);
    // Had the 1,200,000 bytes come in 1,000 ms, only 400,000 and the burst would be allowed and
    // the check would fail. At 3,000 ms the rate alone accounts for all of them.
    EXPECT_LE(body.size(), AllowedBytes(kRate, m_finishedAfterMs))
        << body.size() << " bytes in " << m_finishedAfterMs << " ms is faster than the limit allows";
    // The lower bound of 1 ms keeps the division defined if the clock shows zero.
    std::cout << "  measured: " << body.size() << " bytes in " << m_finishedAfterMs
              << " ms = " << body.size() * 1000 / std::max<qint64>(1, m_finishedAfterMs) << " B/s at a limit of "
              << kRate << " B/s\n";
}

TEST_P(DownloadFeaturesTest, ALimitLiftedWhileRunningLetsTheRestComeAtOnce)
{
    // At the first limit this would take 80 s, four times the wait below.
    const QByteArray body = Brenvik::Test::Body(4'000'000);
    m_server.On("/lifted.bin", HttpResponse::Ok(body.toStdString()));
    DownloadSettings settings;
    settings.rateLimitBytesPerSecond = 50'000;
    Start("/lifted.bin", settings);
    // The limit has to change during a running transfer. Waiting for a first byte shows that it
    // began, and the next check that it has not ended; without both, a download that was merely
    // unlimited from the start would pass.
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() > 0; })) << "no byte came under the limit";
    ASSERT_TRUE(m_observer.Finishes().empty());
    // SetRateLimit is called on the concrete classes, so the test casts by its own parameter,
    // which is also what Make chose the class by. A limit of 0 stands for no limit.
    if (GetParam() == Kind::Default)
        static_cast<DownloaderQt&>(*m_downloader).SetRateLimit(0);
    else
        static_cast<ResumableDownloaderQt&>(*m_downloader).SetRateLimit(0);
    const auto* finish = WaitForFinish();
    ASSERT_TRUE(finish) << "lifting the limit did not let the download finish";
    EXPECT_EQ(finish->result.code, ResultCode::Written);
    EXPECT_EQ(Brenvik::Test::ReadFile(finish->result.filename), body);
}

TEST_P(DownloadFeaturesTest, ALimitLoweredWhileRunningHoldsFromThen)
{
    const QByteArray body = Brenvik::Test::Body(3'000'000);
    m_server.On("/lowered.bin", HttpResponse::Ok(body.toStdString()));
    DownloadSettings settings;
    settings.rateLimitBytesPerSecond = 1'000'000;
    Start("/lowered.bin", settings);
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() >= 300'000; })) << "too few bytes came";
    constexpr qint64 kLower = 200'000;
    if (GetParam() == Kind::Default)
        static_cast<DownloaderQt&>(*m_downloader).SetRateLimit(kLower);
    else
        static_cast<ResumableDownloaderQt&>(*m_downloader).SetRateLimit(kLower);
    QElapsedTimer since;
    since.start();
    // The order favours the downloader: the new limit is set, then the clock starts, then the size
    // is read. Bytes that arrive between the last two steps are left out of the gain while their
    // time still counts.
    const qint64 before = m_downloader->GetDownloadedSize();
    // Two seconds of the lower limit, watched without a sleep: the condition never holds early.
    WaitFor([] { return false; }, 2000);
    // With 2,000 ms gone, the new limit grants 400,000 bytes and its burst. The check below adds
    // 250,000 and 65,536 for what was under way, 715,536 and the burst in all, against about
    // 2,000,000 at the old rate.
    const qint64 gained = m_downloader->GetDownloadedSize() - before;
    // Bytes the old limit had granted (its burst at most, and its read buffer) may still have
    // been on their way to the file; at the old rate twice as many would have come.
    EXPECT_LE(gained, AllowedBytes(kLower, since.elapsed()) + 250'000 + (64 << 10))
        << gained << " bytes in " << since.elapsed() << " ms after lowering the limit";
    std::cout << "  measured after lowering: " << gained << " bytes in " << since.elapsed() << " ms at a limit of "
              << kLower << " B/s\n";
    // The limit is lifted because well over a million bytes can still be missing, which would take
    // many seconds at 200,000 B/s. The finish then also shows that two changes in one transfer
    // leave it able to complete.
    if (GetParam() == Kind::Default)
        static_cast<DownloaderQt&>(*m_downloader).SetRateLimit(0);
    else
        static_cast<ResumableDownloaderQt&>(*m_downloader).SetRateLimit(0);
    const auto* finish = WaitForFinish();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->result.code, ResultCode::Written);
}

struct DigestCase {
    const char* why;
    QCryptographicHash::Algorithm algorithm;
    bool corrupt; // the server sends one byte changed
};

TEST_P(DownloadFeaturesTest, ChecksTheDigestOfWhatItWrote)
{
    const QByteArray body = Brenvik::Test::Body(700'000);
    QByteArray served = body;
    // XOR with 0x20 flips one bit, so the byte differs whatever its value was. The length stays
    // 700,000, which means a size check could not tell the two bodies apart and only the digest
    // can.
    served[123'456] = served[123'456] ^ 0x20;
    const std::vector<DigestCase> cases = {
        {"sha256 match", QCryptographicHash::Sha256, false},   {"sha512 match", QCryptographicHash::Sha512, false},
        {"sha1 match", QCryptographicHash::Sha1, false},       {"md5 match", QCryptographicHash::Md5, false},
        {"sha256 mismatch", QCryptographicHash::Sha256, true}, {"md5 mismatch", QCryptographicHash::Md5, true},
    };
    // The spellings differ on purpose in case and hyphen. The matching cases pass only if the
    // downloader recognises \"sha-512\" and \"SHA1\" as well as the plain lower-case names.
    const std::map<QCryptographicHash::Algorithm, std::string> names = {{QCryptographicHash::Sha256, "sha256"},
                                                                        {QCryptographicHash::Sha512, "sha-512"},
                                                                        {QCryptographicHash::Sha1, "SHA1"},
                                                                        {QCryptographicHash::Md5, "md5"}};
    m_server.On("/good.bin", HttpResponse::Ok(body.toStdString()));
    m_server.On("/bad.bin", HttpResponse::Ok(served.toStdString()));
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.why);
        m_observer.reports.clear();
        DownloadSettings settings;
        // The expected digest is that of the intact body in every case. For a corrupt one only the
        // path changes, so the server's bytes are wrong and the expectation is right.
        settings.expectedDigest = QString::fromStdString(names.at(c.algorithm) + "=" + Hex(body, c.algorithm));
        Start(c.corrupt ? "/bad.bin" : "/good.bin", settings);
        const auto* finish = WaitForFinish();
        ASSERT_TRUE(finish);
        if (!c.corrupt) {
            EXPECT_EQ(finish->result.code, ResultCode::Written);
            EXPECT_EQ(finish->reason.category, Category::None);
            EXPECT_EQ(Brenvik::Test::ReadFile(finish->result.filename), body);
            continue;
        }
        // A mismatch counts as a network failure although the transfer itself went through: the
        // reason keeps the status 200 and its category tells the two apart. The message has to
        // name both digests, the expected one and the one computed from the served bytes.
        EXPECT_EQ(finish->result.code, ResultCode::NetworkFailure);
        EXPECT_EQ(finish->reason.category, Category::ChecksumMismatch);
        EXPECT_THAT(finish->reason.message.toStdString(), HasSubstr(Hex(body, c.algorithm)));
        EXPECT_THAT(finish->reason.message.toStdString(), HasSubstr(Hex(served, c.algorithm)));
        EXPECT_EQ(finish->reason.httpStatus, 200);
    }
}

TEST_P(DownloadFeaturesTest, AnUnusableDigestFailsAtTheStart)
{
    m_server.On("/f.bin", HttpResponse::Ok("data"));
    DownloadSettings settings;
    // The algorithm is known but the value has 3 digits, and a SHA-256 digest of 32 bytes needs
    // 64.
    settings.expectedDigest = "sha256=abc";
    Start("/f.bin", settings);
    const auto* finish = WaitForFinish();
    ASSERT_TRUE(finish);
    // The same category as a real mismatch, but a local failure: the fault lies in the settings,
    // so the code must not suggest that the server or the network was to blame.
    EXPECT_EQ(finish->result.code, ResultCode::LocalFailure);
    EXPECT_EQ(finish->reason.category, Category::ChecksumMismatch);
    EXPECT_THAT(finish->reason.message.toStdString(), HasSubstr("64 hex digits"));
    EXPECT_EQ(m_server.RequestCount(), 0u) << "nothing is fetched that cannot be checked";
}

// The disposition is sent as it stands in the table, so its escapes and percent codes are what the
// downloader has to decode. The saved name is the result after decoding and cleaning.
struct NameCase {
    const char* why;
    std::string disposition; // the Content-Disposition header; empty: none
    QString saved;           // the file's name; empty: the URL's, "dl.bin"
    bool redirected = false; // asked as /go, which redirects to the file
};

TEST_P(DownloadFeaturesTest, NamesTheFileAsTheServerDoes)
{
    const std::string body = "the file's body\n";
    const QString kUrlName = QStringLiteral("dl.bin");
    // Decoding comes before cleaning: \"..%2F..%2Fx.sh\" shows its slashes only once decoded, and
    // then just \"x.sh\" remains. The overlong name has 300 + 4 characters and is cut to 251 + 4 =
    // 255, a common limit for a file name. %C3 opens a two-byte UTF-8 sequence that %28 cannot
    // continue, so that header gives no name at all.
    const std::vector<NameCase> cases = {
        {"quoted name", "attachment; filename=\"real-name.txt\"", "real-name.txt"},
        {"inline, unquoted", "inline; filename=report.pdf", "report.pdf"},
        {"extended UTF-8, percent-decoded", "attachment; filename*=UTF-8''%e2%82%ac%20rates.pdf",
         QString::fromUtf8("\xE2\x82\xAC rates.pdf")},
        {"extended preferred over plain", "attachment; filename=\"EURO rates.pdf\"; filename*=utf-8''%e2%82%ac.pdf",
         QString::fromUtf8("\xE2\x82\xAC.pdf")},
        {"extended ISO-8859-1", "attachment; filename*=iso-8859-1'en'caf%E9.txt", QString::fromUtf8("caf\xC3\xA9.txt")},
        {"quoted escapes", R"(attachment; filename="say \"hi\".txt")", "say _hi_.txt"},
        {"a climbing path keeps its last part, without the dot", "attachment; filename=\"../../.bashrc\"", "bashrc"},
        {"an absolute path", "attachment; filename=\"/etc/passwd\"", "passwd"},
        {"a percent-encoded climb", "attachment; filename*=UTF-8''..%2F..%2Fx.sh", "x.sh"},
        {"a Windows path", R"(attachment; filename="C:\\Windows\\evil.dll")", "evil.dll"},
        {"dot dot alone: the URL's name", "attachment; filename=\"..\"", ""},
        {"an encoded NUL", "attachment; filename*=UTF-8''a%00b.txt", "a_b.txt"},
        {"control bytes", "attachment; filename=\"a\x1b[2Jb.txt\"", "a_[2Jb.txt"},
        {"a device name", "attachment; filename=CON.txt", "_CON.txt"},
        {"overlong, cut keeping the extension", "attachment; filename=\"" + std::string(300, 'n') + ".txt\"",
         QString(251, QLatin1Char('n')) + ".txt"},
        {"a missing quote: the URL's name", "attachment; filename=\"a.txt", ""},
        {"invalid UTF-8: the URL's name", "attachment; filename*=UTF-8''%C3%28.txt", ""},
        {"no header: the URL's name", "", ""},
        {"no header after a redirection: the target's name", "", "target.iso", true},
        {"the header of the redirection's target", "attachment; filename=named.txt", "named.txt", true},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.why);
        m_observer.reports.clear();
        std::vector<std::pair<std::string, std::string>> headers;
        if (!c.disposition.empty())
            headers.push_back({"Content-Disposition", c.disposition});
        // Both file paths get this case's header, while the redirect below carries none. In the
        // redirected cases the name must therefore come from the final answer or the final URL,
        // \"target.iso\", and not from \"/go\".
        m_server.On("/files/dl.bin", HttpResponse::Ok(body, headers));
        m_server.On("/files/target.iso", HttpResponse::Ok(body, headers));
        m_server.On("/go", HttpResponse::Redirect(302, "/files/target.iso"));
        DownloadSettings settings;
        settings.useServerFileName = true;
        Start(c.redirected ? "/go" : "/files/dl.bin", settings);
        const auto* finish = WaitForFinish();
        ASSERT_TRUE(finish);
        ASSERT_EQ(finish->result.code, ResultCode::Written);
        const QFileInfo saved(finish->result.filename);
        const QString expected = c.saved.isEmpty() ? kUrlName : c.saved;
        EXPECT_EQ(saved.fileName().toStdString(), expected.toStdString());
        EXPECT_EQ(Brenvik::Test::ReadFile(saved.filePath()).toStdString(), body);
        // In a directory of its own right below the temporary directory: nowhere else.
        EXPECT_EQ(QFileInfo(saved.absolutePath()).absolutePath(), QFileInfo(m_tmp.path()).absoluteFilePath());
        // With the option on, the source reports the name finally used, even where the header gave
        // none and the URL's name took its place.
        EXPECT_EQ(dynamic_cast<Brenvik::Util::IServerFileNameSource&>(*m_downloader).ServerGivenFileName(), expected);
    }
}

// The header names \"other.txt\", yet default settings leave it unused: the URL names the file and
// the source reports nothing. This is the counterpart of the test above, where the source is never
// left empty.
TEST_P(DownloadFeaturesTest, WithoutAskingTheNameIsTheURLs)
{
    m_server.On("/files/dl.bin", HttpResponse::Ok("x", {{"Content-Disposition", "attachment; filename=other.txt"}}));
    Start("/files/dl.bin", DownloadSettings{});
    const auto* finish = WaitForFinish();
    ASSERT_TRUE(finish);
    EXPECT_EQ(QFileInfo(finish->result.filename).fileName(), QStringLiteral("dl.bin"));
    EXPECT_TRUE(dynamic_cast<Brenvik::Util::IServerFileNameSource&>(*m_downloader).ServerGivenFileName().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(BothDownloaders, DownloadFeaturesTest, testing::Values(Kind::Default, Kind::Resumable),
                         KindName);

// What the requests of one download asked: their Range headers, in order.
std::vector<std::string> RangesSince(const TestHttpServer& server, const std::string& path, std::size_t from)
{
    // The server keeps its request list across the cases of a test, so callers pass the count they
    // took before Start to skip the older ones. A request without a Range header shows up as an
    // empty string, which the tests read as a fetch of the whole file.
    std::vector<std::string> ranges;
    const auto requests = server.Requests(path);
    for (std::size_t i = from; i < requests.size(); ++i)
        ranges.push_back(requests[i].Header("Range"));
    return ranges;
}

// The resumable downloader: its digest across attempts and over kept bytes, its partial file and the
// server's name for it.
class ResumableFeaturesTest : public DownloadFeaturesTest {};

TEST_P(ResumableFeaturesTest, CoversTheBytesOfEveryAttempt)
{
    const QByteArray body = Brenvik::Test::Body(900'000);
    struct Case {
        const char* why;
        bool honourRanges; // the retry continues (206) or sends the whole file again (200)
        bool corruptRetry; // the retry's bytes differ from the file's
        int code;
    };
    const std::vector<Case> cases = {
        {"the retry continues", true, false, ResultCode::Written},
        {"the retry starts again from byte 0", false, false, ResultCode::Written},
        // The whole file fetched again once is wrong too: the server's file is not the one expected.
        {"the retry continues with wrong bytes", true, true, ResultCode::NetworkFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        m_observer.reports.clear();
        QByteArray later = body;
        if (c.corruptRetry)
            later[800'000] = later[800'000] ^ 1;
        // The handler captures this counter, the case and the changed body by reference, and all
        // of them end with the loop pass. It is valid for one case only, and the next pass
        // registers its own handler before it starts a download.
        std::atomic<int> answers{0};
        m_server.On("/cut.bin", [&](const HttpRequest& request) {
            const bool first = answers++ == 0;
            HttpResponse response =
                RangeResponse(request, (first ? body : later).toStdString(), {{"ETag", "\"v1\""}}, c.honourRanges);
            if (first) {
                response.end = HttpResponse::End::Close; // the first answer ends early
                // The cut at 300,000 lies before the changed byte at 800,000. The first attempt
                // therefore delivers only right bytes, and the wrong one can come only from a
                // later answer. A digest taken over the last attempt alone, or one not restarted
                // when the whole file is sent again, would fail the matching cases.
                response.endAfterBytes = 300'000;
            }
            return response;
        });
        const std::size_t before = m_server.Requests("/cut.bin").size();
        DownloadSettings settings;
        settings.expectedDigest = Sha256Expectation(body);
        Start("/cut.bin", settings);
        const auto* finish = WaitForFinish();
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->result.code, c.code);
        // Guards the index in the next line: without a second request, before + 1 would lie past
        // the end of the list.
        ASSERT_GE(m_server.Requests("/cut.bin").size(), before + 2);
        const std::string range = m_server.Requests("/cut.bin")[before + 1].Header("Range");
        // The pattern wants a start above zero but leaves the number open, so the test does not
        // depend on how many of the 300,000 bytes were kept before the cut.
        EXPECT_THAT(range, testing::MatchesRegex("bytes=[1-9][0-9]*-")) << "the second attempt did not ask to continue";
        if (c.code != ResultCode::Written) {
            EXPECT_EQ(finish->reason.category, Category::ChecksumMismatch);
            // The three requests are the one that was cut, the one that continued, and a fresh
            // fetch after the digest did not match. The fresh one gets the changed byte too, and
            // the download must then give up instead of fetching without end.
            const std::vector<std::string> ranges = RangesSince(m_server, "/cut.bin", before);
            ASSERT_EQ(ranges.size(), 3u) << "one whole fetch after the mismatch, no more";
            EXPECT_EQ(ranges[2], "") << "the last fetch asks for the whole file";
        } else {
            EXPECT_EQ(Brenvik::Test::ReadFile(finish->result.filename), body);
        }
    }
}

struct PartialCase {
    const char* why;
    bool corruptOnDisk; // the kept bytes differ from the server's
    bool wholeOnDisk;   // the part file already holds every byte (the server answers 416)
    int code;
};

TEST_P(ResumableFeaturesTest, CoversTheBytesAlreadyOnDisk)
{
    const QByteArray body = Brenvik::Test::Body(800'000);
    m_server.On("/part.bin", [&](const HttpRequest& request) {
        return RangeResponse(request, body.toStdString(), {{"ETag", "\"v1\""}});
    });
    // A kept part that spoils the digest is dropped and the whole file fetched once: it decides.
    const std::vector<PartialCase> cases = {
        {"the kept half is right", false, false, ResultCode::Written},
        {"the kept half is wrong", true, false, ResultCode::Written},
        {"the kept file is whole and right", false, true, ResultCode::Written},
        {"the kept file is whole and wrong", true, true, ResultCode::Written},
    };
    int index = 0;
    for (const PartialCase& c : cases) {
        SCOPED_TRACE(c.why);
        m_observer.reports.clear();
        // Each case has a part file of its own, so what one leaves behind cannot serve as the kept
        // bytes of the next.
        const QString part = m_tmp.filePath(QStringLiteral("part-%1.bin").arg(index++));
        {
            // The changed bit at offset 1000 leaves the length alone, so the downloader asks for
            // the same range as with right bytes and can find the damage only through the digest.
            // The inner block closes the file, which writes it out before the download opens it.
            QByteArray kept = body.left(c.wholeOnDisk ? body.size() : 400'000);
            if (c.corruptOnDisk)
                kept[1000] = kept[1000] ^ 1;
            QFile file(part);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(kept), kept.size());
        }
        ResumableDownloaderOptions options;
        options.partialFile = part;
        // Equal to the ETag the handler sends, so the kept bytes count as part of the file the
        // server still has.
        options.partialValidator = "\"v1\"";
        DownloadSettings settings;
        settings.expectedDigest = Sha256Expectation(body);
        const std::size_t before = m_server.Requests("/part.bin").size();
        Start("/part.bin", settings, options);
        const auto* finish = WaitForFinish();
        ASSERT_TRUE(finish);
        EXPECT_EQ(finish->result.code, c.code);
        // A range starts at the first missing byte. With all 800,000 bytes present, the last has
        // offset 799,999 and the request asks for nothing that exists. The download must still end
        // as Written, once the digest has confirmed the bytes on disk.
        const std::string continued = c.wholeOnDisk ? "bytes=800000-" : "bytes=400000-";
        // Right kept bytes are not fetched again; wrong ones are, once, with the rest.
        const std::vector<std::string> expected =
            c.corruptOnDisk ? std::vector<std::string>{continued, ""} : std::vector<std::string>{continued};
        EXPECT_EQ(RangesSince(m_server, "/part.bin", before), expected);
        // Read from the host's path and not from the report: the repaired file has to replace the
        // damaged bytes in place.
        EXPECT_EQ(Brenvik::Test::ReadFile(part), body);
    }
}

TEST_P(ResumableFeaturesTest, AHostsPartialFileKeepsItsPathAndLearnsTheServersName)
{
    const QByteArray body = Brenvik::Test::Body(10'000);
    m_server.On("/part.bin", [&](const HttpRequest& request) {
        return RangeResponse(request, body.toStdString(),
                             {{"ETag", "\"v1\""}, {"Content-Disposition", "attachment; filename=\"given.bin\""}});
    });
    const QString part = m_tmp.filePath(QStringLiteral("kept.part"));
    {
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The first 4,000 of 10,000 bytes, so the download has something to continue and cannot be
        // treated as new.
        file.write(body.left(4000));
    }
    ResumableDownloaderOptions options;
    options.partialFile = part;
    options.partialValidator = "\"v1\"";
    DownloadSettings settings;
    settings.useServerFileName = true;
    Start("/part.bin", settings, options);
    const auto* finish = WaitForFinish();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->result.code, ResultCode::Written);
    // A host that names its partial file decides the path, even with useServerFileName on. The
    // server's name is only reported, and renaming the file is left to the host.
    EXPECT_EQ(finish->result.filename, part);
    EXPECT_EQ(Brenvik::Test::ReadFile(part), body);
    EXPECT_EQ(dynamic_cast<Brenvik::Util::IServerFileNameSource&>(*m_downloader).ServerGivenFileName(),
              QStringLiteral("given.bin"));
}

// Only the resumable kind, since Make does not hand the options to the default downloader. The
// tests of the base fixture belong to its own suite and are not run again here.
INSTANTIATE_TEST_SUITE_P(Resumable, ResumableFeaturesTest, testing::Values(Kind::Resumable), KindName);

// The manager: its shared limit over several downloads, a mismatching file never placed, and what
// its downloaders answer; on the manager's thread and on transfer threads.
class ManagerFeaturesTest : public testing::TestWithParam<std::tuple<Kind, int>> {
protected:
    ManagerFeaturesTest()
    {
        Brenvik::Util::TransferSettings transfer;
        // The second parameter: with 0 the transfers run on the manager's thread, with 2 on two
        // transfer threads. The environment is set before the factory, which asks the manager for
        // it at each download.
        transfer.transferThreads = std::get<int>(GetParam());
        m_manager.SetTransferEnvironment(std::make_shared<Brenvik::Util::TransferEnvironment>(transfer));
        m_manager.SetCustomCreateDownloader(
            [this](IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& c) {
                // m_settings and m_options are read when a download is started, not when the
                // fixture is built. A test therefore has to fill them before it calls Download.
                std::unique_ptr<IDownloader> made =
                    Make(TheKind(), observer, c, m_settings, m_options, m_manager.GetTransferEnvironment());
                // The manager owns the downloader and this pointer only observes it, so it must
                // not be used once the download's task may have ended.
                m_made.push_back(made.get());
                return made;
            });
        QObject::connect(&m_manager, &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString& file) {
                             // The reason is fetched while the signal is being delivered and kept
                             // with the completion. Direct slots run in the order they were
                             // connected, so this one fills m_completions before the slots the
                             // tests add.
                             m_completions.push_back({code, url, file, m_manager.FinishReason(url)});
                         });
    }

    static Kind TheKind() { return std::get<Kind>(GetParam()); }

    struct Completion {
        int code;
        QUrl url;
        QString filename;
        DownloadReason reason;
    };

    TestHttpServer m_server;
    DownloadSettings m_settings;           // for the downloaders the factory makes
    ResumableDownloaderOptions m_options;  // for the resumable ones, beside m_settings
    std::vector<IDownloader*> m_made; // what the factory made, in order; valid while their tasks run
    std::vector<Completion> m_completions;
    // Declared last and so destroyed first: its factory and slots refer to the members above,
    // which must still exist while it shuts down.
    DownloadManager m_manager{std::make_shared<FakeConnectionChecker>(),
                              std::make_shared<Brenvik::Test::FixedCustomizationManager>("Features/1.0")};
};

TEST_P(ManagerFeaturesTest, FourDownloadsShareTheManagersLimit)
{
    constexpr qint64 kRate = 600'000;
    constexpr int kCount = 4;
    const QByteArray body = Brenvik::Test::Body(500'000); // 2 MB in all: about 3.3 s at the limit
    for (int i = 0; i < kCount; ++i)
        m_server.On("/shared" + std::to_string(i) + ".bin", HttpResponse::Ok(body.toStdString()));
    // An empty factory sends the manager back to its own downloader, so the limit is tested
    // without Make in between. m_made stays empty in that case, and the test does not use it.
    if (TheKind() == Kind::Default)
        m_manager.SetCustomCreateDownloader({}); // the manager's own default downloader
    m_manager.SetRateLimit(kRate);
    EXPECT_EQ(m_manager.RateLimit(), kRate);
    // How far each download had come when the first one finished: with the limit shared fairly,
    // none is left far behind.
    std::map<QUrl, double> fractions;
    QObject::connect(&m_manager, &DownloadManager::Progress,
                     [&](double fraction, const QUrl& url) { fractions[url] = fraction; });
    std::map<QUrl, double> atFirstFinish;
    QObject::connect(&m_manager, &DownloadManager::DownloadComplete, [&](int, const QUrl&, const QString&) {
        // The snapshot is taken once, at the first completion. Later ones find the map filled and
        // leave it, as by then the slower downloads would have caught up.
        if (atFirstFinish.empty())
            atFirstFinish = fractions;
    });
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kCount; ++i)
        m_manager.Download(QUrl(m_server.Url("/shared" + std::to_string(i) + ".bin")));
    ASSERT_TRUE(WaitFor([&] { return m_completions.size() == kCount; })) << "not every download finished";
    ASSERT_EQ(atFirstFinish.size(), static_cast<std::size_t>(kCount)) << "every download reported progress";
    // When the first download has its 500,000 bytes, each of the others must have at least
    // 250,000. Serving them one after another would keep the total rate but fail here.
    for (const auto& [url, fraction] : atFirstFinish)
        EXPECT_GE(fraction, 0.5) << url.toString().toStdString() << " was left behind";
    const qint64 elapsed = clock.elapsed();
    for (const Completion& c : m_completions) {
        EXPECT_EQ(c.code, Brenvik::Util::FinishCode::FileAvailable) << c.url.toString().toStdString();
        EXPECT_EQ(Brenvik::Test::ReadFile(c.filename), body);
    }
    const qint64 total = body.size() * kCount;
    // One burst for all four together, since they draw on one limit. If each had 600,000 B/s to
    // itself, the 2,000,000 bytes could come in under a second, when only about 500,000 and the
    // burst are allowed.
    const qint64 allowed = AllowedBytes(kRate, elapsed);
    EXPECT_LE(total, allowed) << total << " bytes in " << elapsed << " ms is faster than the shared limit allows";
    std::cout << "  measured: " << total << " bytes over " << kCount << " downloads in " << elapsed
              << " ms = " << total * 1000 / std::max<qint64>(1, elapsed) << " B/s at a shared limit of " << kRate
              << " B/s\n";
}

TEST_P(ManagerFeaturesTest, TheManagersLimitChangesWhileDownloadsRun)
{
    // At the first limit the two would take 160 s, eight times the wait below.
    const QByteArray body = Brenvik::Test::Body(4'000'000);
    m_server.On("/a.bin", HttpResponse::Ok(body.toStdString()));
    m_server.On("/b.bin", HttpResponse::Ok(body.toStdString()));
    constexpr qint64 kRate = 100'000;
    m_manager.SetRateLimit(kRate);
    QElapsedTimer clock;
    clock.start();
    m_manager.Download(QUrl(m_server.Url("/a.bin")));
    m_manager.Download(QUrl(m_server.Url("/b.bin")));
    // The factory has to have run inside Download, as the code below indexes both pointers at
    // once.
    ASSERT_EQ(m_made.size(), 2u);
    // Adds up both downloads because the limit applies to their sum; each alone could stay below
    // it while the two together broke it. It is called only before the limit is lifted, while the
    // downloads still run and their pointers are valid.
    const auto downloaded = [&] { return m_made[0]->GetDownloadedSize() + m_made[1]->GetDownloadedSize(); };
    ASSERT_TRUE(WaitFor([&] { return m_made[0]->GetDownloadedSize() > 0 && m_made[1]->GetDownloadedSize() > 0; }))
        << "the downloads never started";
    ASSERT_TRUE(m_completions.empty());
    EXPECT_LE(downloaded(), AllowedBytes(kRate, clock.elapsed())) << "the limit did not hold before it was lifted";
    m_manager.SetRateLimit(0);
    // From here on the test looks at the completions and no longer at m_made, whose downloaders
    // may go as soon as their tasks end.
    ASSERT_TRUE(WaitFor([&] { return m_completions.size() == 2; })) << "lifting the limit did not let them finish";
    for (const Completion& c : m_completions)
        EXPECT_EQ(Brenvik::Test::ReadFile(c.filename), body);
}

TEST_P(ManagerFeaturesTest, AMismatchingFileIsNeverCached)
{
    const QByteArray body = Brenvik::Test::Body(100'000);
    QByteArray served = body;
    served[5] = 'X';
    m_server.On("/file.bin",
                HttpResponse::Ok(served.toStdString(), {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}));
    QTemporaryDir cacheRoot;
    ASSERT_TRUE(cacheRoot.isValid());
    auto cache = std::make_shared<Brenvik::Test::FakeFileCache>(cacheRoot.path() + "/cache");
    m_manager.SetCache(cache);
    // Set before Download, because the factory reads the settings at that moment. The digest
    // belongs to the unchanged body, not to the one served.
    m_settings.expectedDigest = Sha256Expectation(body);
    const QUrl url(m_server.Url("/file.bin"));
    m_manager.Download(url);
    ASSERT_TRUE(WaitFor([&] { return m_completions.size() == 1; }));
    // The downloader's failure must reach the host as the manager's own code together with its
    // reason. The cache is looked at after the completion, when a wrongly placed file would
    // already be there.
    EXPECT_EQ(m_completions[0].code, Brenvik::Util::FinishCode::NetworkFailure);
    EXPECT_EQ(m_completions[0].reason.category, Category::ChecksumMismatch);
    EXPECT_EQ(cache->StoredCount(), 0) << "a file of the wrong digest reached the cache";
}

// What the manager's downloader answers when its download finished: the server's name for the file,
// and for the resumable one how it resumed. The host's part file holds the first 4000 bytes; the
// server cuts the first answer short, so the resumable downloader continues twice.
TEST_P(ManagerFeaturesTest, TheDownloadersAnswersAreThoseOfItsDownload)
{
    const QByteArray body = Brenvik::Test::Body(600'000);
    constexpr int kOnDisk = 4000;
    const bool resumable = TheKind() == Kind::Resumable;
    std::atomic<int> answers{0};
    m_server.On("/dir/part.bin", [&](const HttpRequest& request) {
        HttpResponse response = RangeResponse(
            request, body.toStdString(), {{"ETag", "\"v1\""}, {"Content-Disposition", "attachment; filename=given.bin"}});
        // The counter rises for both kinds, but only the resumable downloader has its first answer
        // cut, since the test expects a single attempt of the default one.
        if (answers++ == 0 && resumable) {
            response.end = HttpResponse::End::Close;
            response.endAfterBytes = 100'000;
        }
        return response;
    });
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    if (resumable) {
        // Set before Download so the factory passes them on. The file goes out of scope with this
        // block and is closed before the download opens it.
        m_options.partialFile = dir.filePath(QStringLiteral("kept.part"));
        m_options.partialValidator = "\"v1\"";
        m_options.backoffStartMs = 1;
        m_options.backoffCapMs = 1;
        QFile file(m_options.partialFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body.left(kOnDisk));
    }
    m_settings.useServerFileName = true;
    const QUrl url(m_server.Url("/dir/part.bin"));
    QString serverName;
    int attempts = -1;
    qint64 resumedFrom = -1;
    QString validator;
    QObject::connect(&m_manager, &DownloadManager::DownloadComplete, [&](int, const QUrl&, const QString&) {
        // The downloader is asked inside the signal, while its task still keeps it alive; after
        // the wait the pointer could dangle. A failed assertion here leaves only this lambda, and
        // the values keep their starting marks, so the checks after the wait fail as well.
        ASSERT_EQ(m_made.size(), 1u);
        const auto* named = dynamic_cast<const Brenvik::Util::IServerFileNameSource*>(m_made[0]);
        serverName = named ? named->ServerGivenFileName() : QStringLiteral("(no IServerFileNameSource)");
        // Only the resumable checks below use these three values. For a downloader that does not
        // offer the interface the cast gives null and they keep their starting values.
        if (const auto* resume = dynamic_cast<const Brenvik::Util::IResumeStateSource*>(m_made[0])) {
            attempts = resume->Attempts();
            resumedFrom = resume->ResumedFrom();
            validator = resume->ResumeValidator();
        }
    });
    m_manager.Download(url);
    ASSERT_TRUE(WaitFor([&] { return m_completions.size() == 1; }));
    ASSERT_EQ(m_completions[0].code, Brenvik::Util::FinishCode::FileAvailable)
        << m_completions[0].reason.message.toStdString();
    EXPECT_EQ(Brenvik::Test::ReadFile(m_completions[0].filename), body);
    EXPECT_EQ(serverName.toStdString(), "given.bin");
    // Unlike the downloader, the manager's record can be asked after the completion, and it must
    // give the same numbers.
    const Brenvik::Util::DownloadRecord record = m_manager.Record(url);
    if (resumable) {
        EXPECT_EQ(m_completions[0].filename, m_options.partialFile) << "the host's path is kept";
        EXPECT_EQ(attempts, 2);
        // The offset is that of the host's kept bytes, 4,000, and not 104,000, where the second
        // attempt went on.
        EXPECT_EQ(resumedFrom, kOnDisk);
        EXPECT_EQ(validator.toStdString(), "\"v1\"");
        EXPECT_EQ(record.attempts, 2);
        EXPECT_EQ(record.resumedFrom, kOnDisk);
        // The first request continues after the 4,000 bytes on disk. Its answer ends after 100,000
        // bytes, so the second starts at 4,000 + 100,000 = 104,000: every byte that came was kept
        // and none is asked for twice.
        EXPECT_EQ(RangesSince(m_server, "/dir/part.bin", 0),
                  (std::vector<std::string>{"bytes=4000-", "bytes=" + std::to_string(kOnDisk + 100'000) + "-"}));
    } else {
        EXPECT_EQ(QFileInfo(m_completions[0].filename).fileName().toStdString(), "given.bin");
        EXPECT_EQ(record.attempts, 1);
        EXPECT_EQ(record.resumedFrom, 0);
    }
}

// Two kinds times two thread counts make four runs of each test. The name joins both parts, as in
// \"ResumableOnTransferThreads\", since names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(BothDownloaders, ManagerFeaturesTest,
                         testing::Combine(testing::Values(Kind::Default, Kind::Resumable), testing::Values(0, 2)),
                         [](const auto& info) {
                             return std::string(std::get<Kind>(info.param) == Kind::Default ? "Default" : "Resumable") +
                                    (std::get<int>(info.param) > 0 ? "OnTransferThreads" : "OnTheManagersThread");
                         });

// The data path itself: what the limits hold back stays in the reply, whose read buffer bounds it,
// instead of piling up anywhere.
TEST(RateLimitedChannelTest, HoldsTheRestInTheRepliesBoundedReadBuffer)
{
    TestHttpServer server;
    HttpResponse big = HttpResponse::Ok(std::string(1 << 20, 'x'));
    big.bodyRepeat = 256; // 256 MiB that loopback would deliver in a moment
    server.On("/big.bin", big);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("big.bin"));

    Brenvik::Util::FileWriterQt writer;
    QThread writerThread;
    // From here the writer's queued calls run on its own thread, so writing to disk does not hold
    // up the thread that reads the reply.
    writer.moveToThread(&writerThread);
    writerThread.start();
    Brenvik::Util::ReplyWriteChannel channel(
        writer,
        [&](const QByteArray& chunk) {
            // The call is queued and runs after this lambda has returned, so the chunk is captured
            // by value. A reference would point to bytes the channel may have let go by then.
            QMetaObject::invokeMethod(
                &writer, [&writer, chunk] { writer.Write(chunk); }, Qt::QueuedConnection);
        },
        [&] { return path; });
    constexpr qint64 kRate = 400'000;
    // The rate is set before the reply is attached, so the read buffer is bounded from the start
    // and nothing can pile up before the limit holds.
    channel.Allowance().SetRate(kRate);
    ASSERT_TRUE(channel.Open(path, Brenvik::Util::FileWriterQt::CreateNew));

    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(server.Url("/big.bin")));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply* reply = network.get(request);
    channel.Attach(*reply);
    QObject::connect(reply, &QIODevice::readyRead, [&] { channel.Drain(*reply); });
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitFor([&] { return channel.ReplyBytes() > 0; })) << "no byte came";
    qint64 mostHeld = 0;
    // A second and a half of reading, watched rather than slept through.
    WaitFor(
        [&] {
            // The condition is used as a probe: it notes the largest amount seen waiting in the
            // reply and returns false, so the wait lasts its full 1,500 ms.
            mostHeld = std::max(mostHeld, reply->bytesAvailable());
            return false;
        },
        1500);
    // The figures are taken before abort, which closes the reply and would disturb them. The byte
    // count is read before the clock, so the time covers at least the bytes counted.
    const qint64 read = channel.ReplyBytes();
    const qint64 elapsed = clock.elapsed();
    const qint64 readBuffer = reply->readBufferSize();
    // The reply is stopped first so that no new chunks are queued, and the thread is joined before
    // the writer and the QThread go out of scope. The reply is deleted while the channel it is
    // attached to still exists. The checks follow after that, so a failed one cannot skip the
    // clean-up.
    reply->abort();
    writerThread.quit();
    writerThread.wait();
    delete reply;

    // The buffer holds a sixteenth of a second at the limit, here 400,000 / 16 = 25,000 bytes,
    // unless the channel's minimum is larger.
    EXPECT_EQ(readBuffer, std::max<qint64>(kRate / 16, Brenvik::Util::ReplyWriteChannel::kMinLimitedReadBufferSize));
    EXPECT_LE(read, AllowedBytes(kRate, elapsed)) << read << " bytes read in " << elapsed << " ms";
    EXPECT_GT(read, 0);
    // Qt may hand over one more piece than the buffer holds; the body is a thousand times more.
    EXPECT_LE(mostHeld, 4 * readBuffer + (64 << 10)) << "the reply held " << mostHeld << " bytes at once";
    std::cout << "  the reply held at most " << mostHeld << " bytes with a read buffer of " << readBuffer << "\n";
}

} // namespace
