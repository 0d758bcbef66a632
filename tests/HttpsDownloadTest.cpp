// Downloads and metadata queries over TLS, against a real nginx whose certificates each test makes,
// through the manager as a host uses it and through the downloader where a test must hold it still.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "DownloadManager/GetUrlRemoteMetadata.h"

#include "host/AbstractFileCache.h"
#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FakeFileCache.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/Wait.h"
#include "tests/support/WriterGate.h"
#include "tests/support/TestTransport.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

namespace Brenvik::Util {

// Reaches the writer so that a test can hold its thread and show what bounds the memory meanwhile.
class DownloaderQtTestPeer {
public:
    static FileWriterQt& Writer(DownloaderQt& d) { return *d.m_parts->writer; }
    // Bytes emitted to the writer thread that it has not taken yet.
    static qint64 Backlog(DownloaderQt& d) { return d.m_parts->channel->Backlog(); }
    static constexpr qint64 kMaxWriteBacklog = ReplyWriteChannel::kMaxWriteBacklog;
    static qint64 ReadBufferSize(DownloaderQt& d) { return d.m_parts->network.LastReply()->readBufferSize(); }
};

namespace {

using Brenvik::Test::Body;
using Brenvik::Test::ReadFile;

using Brenvik::Core::AbstractFileCache;
using Brenvik::Test::FakeFileCache;
using Brenvik::Test::LogCapture;
using Brenvik::Test::NginxServer;
using Brenvik::Test::WaitFor;
using testing::AllOf;
using testing::Contains;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr std::time_t kFileTime = 1445412480; // Wed, 21 Oct 2015 07:28:00 GMT
constexpr int kFileSize = 300000;
constexpr int kMetadataTimeoutMs = 20000;
// Far above what a bounded download needs (a few MiB of buffers and backlog), far below a body
// held whole in memory.
constexpr qint64 kMemoryBoundMiB = 128;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENVIK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(BRENVIK_TEST_ASAN)
// AddressSanitizer keeps freed blocks in quarantine (256 MiB by default), so there the resident
// size says nothing about the library's buffers; the downloads and their bytes are still checked.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// Where a test's TLS server redirects; {https_port} and {http_port} are the server's own ports.
const char* const kRedirects =
    "    location = /moved/file.bin { return 301 https://127.0.0.1:{https_port}/file.bin; }\n"
    "    location = /downgrade/file.bin { return 301 http://127.0.0.1:{http_port}/file.bin; }\n"
    "    location = /upgrade/long.bin { return 301 https://127.0.0.1:{https_port}/long.bin; }\n"
    // Stored compressed, served as it is stored, the way a .tar.gz often is.
    "    location ~ \\.gz$ { add_header Content-Encoding gzip; }\n";

QByteArray Gzip(const QByteArray& data)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-n"), QStringLiteral("-c")});
    if (!gzip.waitForStarted())
        return {};
    gzip.write(data);
    gzip.closeWriteChannel();
    if (!gzip.waitForFinished() || gzip.exitCode() != 0)
        return {};
    return gzip.readAllStandardOutput();
}

// The process's resident memory in MiB, from /proc/self/status (VmRSS now, VmHWM its peak).
qint64 StatusMiB(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong() / 1024;
    return -1;
}

// Lets VmHWM start again from the current resident size, so a test sees its own peak only.
bool ResetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

struct Completion {
    int code;
    QUrl url;
    QString filename;
};

// A TLS nginx serving file.bin (with its time), the redirects above and whatever a test adds; Qt
// trusts its authority. Every test gets its own TMPDIR, so it sees each temporary directory that a
// downloader makes and leaves.
class HttpsTest : public testing::Test {
protected:
    void SetUp() override
    {
        BRENVIK_REQUIRE_NGINX_TLS();
        ASSERT_TRUE(m_tmp.isValid() && m_root.isValid() && m_cacheDir.isValid());
        m_body = Body(kFileSize);
        Serve("file.bin", m_body, kFileTime);
        NginxServer::Options options;
        options.tls = true;
        options.serverDirectives = QString::fromUtf8(kRedirects);
        m_nginx = std::make_unique<NginxServer>(m_root.path(), options);
        ASSERT_TRUE(m_nginx->IsRunning()) << m_nginx->ErrorLog().toStdString();
        ASSERT_TRUE(m_nginx->TrustCertificateAuthority()) << m_nginx->CaCertificateFile().toStdString();
        // After the server's own directory is made, so that only downloaders' directories land here.
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        m_tmpDirSet = true;

        m_cache = std::make_shared<FakeFileCache>(m_cacheDir.path() + "/cache");
        m_manager = std::make_unique<DownloadManager>(
            std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
            std::make_shared<Brenvik::Test::FixedCustomizationManager>("HttpsTest/1.0"));
        m_manager->SetCache(m_cache);
        QObject::connect(m_manager.get(), &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString& file) {
                             m_completions.push_back({code, url, file});
                         });
    }

    void TearDown() override
    {
        if (HasFailure() && m_nginx) {
            for (const QString& line : m_nginx->AccessLog())
                std::cerr << "  nginx: " << line.toStdString() << "\n";
            for (const std::string& line : m_log.Texts())
                std::cerr << "  log: " << line << "\n";
        }
        m_manager.reset();
        if (m_tmpDirSet)
            qputenv("TMPDIR", m_oldTmpDir);
    }

    void Serve(const QString& name, const QByteArray& bytes, std::time_t mtime)
    {
        QFile file(m_root.path() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
        file.close();
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimes(QFile::encodeName(file.fileName()).constData(), times), 0);
    }

    // Downloads `url` through the manager and waits for its completion and for its downloader to go.
    Completion Fetch(const QUrl& url)
    {
        const std::size_t before = m_completions.size();
        m_manager->Download(url);
        if (!WaitFor([&] { return m_completions.size() > before; }))
            return {-1, url, {}};
        // A task that ended leaves the manager busy only until its downloader is disposed of.
        EXPECT_TRUE(WaitFor([&] { return !m_manager->IsBusy(); }));
        return m_completions.back();
    }

    std::string CacheKey(const QUrl& url) const
    {
        return AbstractFileCache::MakeCacheKey(url.toString().toStdString());
    }

    // Temporary directories that downloaders left in this test's TMPDIR, once the ended ones had
    // time to go: a leased writer thread removes its download's directory after the downloader.
    std::vector<std::string> LeftoverDirs() const
    {
        const auto names = [this] {
            std::vector<std::string> found;
            for (const QString& name : QDir(m_tmp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
                found.push_back(name.toStdString());
            return found;
        };
        WaitFor([&] { return names().empty(); });
        return names();
    }

    std::vector<std::string> AccessLog() const
    {
        std::vector<std::string> lines;
        for (const QString& line : m_nginx->AccessLog())
            lines.push_back(line.toStdString());
        return lines;
    }

    // nginx logs a request once it has sent the answer, which the client may have read first.
    std::vector<std::string> AccessLogOnceLogged(const std::string& text, int lines = 1) const
    {
        const auto logged = [&] {
            const std::vector<std::string> log = AccessLog();
            return std::count_if(log.begin(), log.end(),
                                 [&](const std::string& line) { return line.find(text) != std::string::npos; }) >= lines;
        };
        WaitFor(logged);
        return AccessLog();
    }

    QTemporaryDir m_tmp;
    QTemporaryDir m_root;
    QTemporaryDir m_cacheDir;
    QByteArray m_oldTmpDir;
    bool m_tmpDirSet = false;
    QByteArray m_body;
    LogCapture m_log;
    std::unique_ptr<NginxServer> m_nginx;
    std::shared_ptr<FakeFileCache> m_cache;
    std::unique_ptr<DownloadManager> m_manager; // goes before the server
    std::vector<Completion> m_completions;
};

// --- Through the manager ---------------------------------------------------------------------

TEST_F(HttpsTest, FirstDownloadIsStoredWithItsTimeAndTheSecondIsServedFromTheCache)
{
    const QUrl url(m_nginx->HttpsUrl("/file.bin"));
    const std::string key = CacheKey(url);

    const Completion first = Fetch(url);
    ASSERT_EQ(first.code, FinishCode::FileAvailable);
    EXPECT_TRUE(ReadFile(first.filename) == m_body) << "the exact bytes";
    EXPECT_EQ(m_cache->Get(key).mtime, kFileTime) << "Last-Modified became the entry's time";

    const Completion second = Fetch(url);
    EXPECT_EQ(second.code, FinishCode::FileAvailable);
    EXPECT_EQ(second.filename, first.filename) << "the cached copy";
    EXPECT_TRUE(ReadFile(second.filename) == m_body);
    EXPECT_EQ(m_cache->StoredCount(), 1) << "a 304 stores nothing";

    // The server offers h2; a download still goes over HTTP/1.1, whose reply keeps to its read buffer.
    EXPECT_THAT(AccessLogOnceLogged("https GET /file.bin ", 2), testing::ElementsAre(HasSubstr("https GET /file.bin 200 HTTP/1.1"),
                                                  HasSubstr("https GET /file.bin 304 HTTP/1.1")));
    EXPECT_THAT(LeftoverDirs(), IsEmpty());
}

struct RedirectCase {
    const char* name;
    const char* path;
    bool untrusted; // ask the server with the self-signed certificate
    int finishCode;
    DownloadReason::Category reason;
    const char* reached; // the access log line that must appear, or must not when the download fails
    const char* message; // the reason's message, when it is the library's own
};

void PrintTo(const RedirectCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpsRedirectTest : public HttpsTest, public testing::WithParamInterface<std::tuple<RedirectCase, bool>> {
protected:
    void SetUp() override
    {
        HttpsTest::SetUp();
        if (m_manager && std::get<bool>(GetParam())) {
            Brenvik::Util::ResumableDownloaderOptions options;
            options.retries = 0;
            options.transport = Brenvik::Test::TestTransport();
            m_manager->SetCustomCreateDownloader([options](auto* observer, const auto& checker) {
                return Brenvik::Util::CreateResumableDownloader(observer, checker, options);
            });
        }
    }
};

TEST_P(HttpsRedirectTest, FollowsOnlyWhatKeepsTheConnectionSafe)
{
    const RedirectCase& c = std::get<RedirectCase>(GetParam());
    const QUrl url(c.untrusted ? m_nginx->UntrustedHttpsUrl(c.path) : m_nginx->HttpsUrl(c.path));

    const Completion done = Fetch(url);
    ASSERT_EQ(done.code, c.finishCode);
    EXPECT_EQ(done.url, url);
    const DownloadReason reason = m_manager->FinishReason(url);
    EXPECT_STREQ(DownloadReason::CategoryName(reason.category), DownloadReason::CategoryName(c.reason))
        << reason.message.toStdString();
    if (c.message) {
        EXPECT_EQ(reason.message.toStdString(), c.message);
    }
    if (c.finishCode == FinishCode::FileAvailable) {
        EXPECT_TRUE(ReadFile(done.filename) == m_body);
        EXPECT_THAT(AccessLogOnceLogged(c.reached), Contains(HasSubstr(c.reached)));
    } else {
        EXPECT_FALSE(QFile::exists(done.filename)) << done.filename.toStdString();
        EXPECT_EQ(m_cache->PutCount(), 0);
        EXPECT_THAT(AccessLog(), Not(Contains(HasSubstr(c.reached)))) << "nothing was sent there";
    }
    EXPECT_THAT(LeftoverDirs(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsRedirectTest,
    testing::Combine(
        testing::Values(RedirectCase{"HttpsToHttps", "/moved/file.bin", false, FinishCode::FileAvailable,
                                     DownloadReason::Category::None, "https GET /file.bin 200", nullptr},
                        RedirectCase{"HttpsToHttpIsRefused", "/downgrade/file.bin", false, FinishCode::NetworkFailure,
                                     DownloadReason::Category::RedirectRefused, "http GET /file.bin",
                                     "redirect to http refused"},
                        RedirectCase{"UntrustedCertificate", "/file.bin", true, FinishCode::NetworkFailure,
                                     DownloadReason::Category::Tls, "GET /file.bin", nullptr}),
        testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<RedirectCase>(info.param).name) +
               (std::get<bool>(info.param) ? "Resumable" : "Default");
    });

// --- Through the downloader: memory ----------------------------------------------------------

class HttpsMemoryTest : public HttpsTest, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        HttpsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_downloader = std::make_unique<DownloaderQt>(
            &m_observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
        ASSERT_TRUE(ResetPeakMemory()) << "VmHWM cannot be reset through /proc/self/clear_refs";
        m_baselineMiB = StatusMiB("VmRSS");
        ASSERT_GT(m_baselineMiB, 0);
    }
    void TearDown() override
    {
        m_gate.Open();
        m_downloader.reset();
        HttpsTest::TearDown();
    }

    QString UrlOf(const QString& path) const
    {
        return std::string(GetParam()) == "https" ? m_nginx->HttpsUrl(path) : m_nginx->Url(path);
    }
    qint64 PeakGrowthMiB() const { return StatusMiB("VmHWM") - m_baselineMiB; }

    Brenvik::Test::RecordingObserver m_observer;
    Brenvik::Test::WriterGate m_gate;
    std::unique_ptr<DownloaderQt> m_downloader;
    qint64 m_baselineMiB = 0;
};

TEST_P(HttpsMemoryTest, LargeBodyWithTheWriterHeldStaysWithinTheBound)
{
    constexpr qint64 size = qint64(512) << 20;
    {
        QFile large(m_root.path() + "/large.bin");
        ASSERT_TRUE(large.open(QIODevice::WriteOnly) && large.resize(size)) << "a sparse file of zeros";
    }
    m_gate.Block(DownloaderQtTestPeer::Writer(*m_downloader));
    m_downloader->Download(QUrl(UrlOf("/large.bin")), "HttpsTest/1.0", {}, 0);

    ASSERT_TRUE(WaitFor([&] {
        return DownloaderQtTestPeer::Backlog(*m_downloader) >= DownloaderQtTestPeer::kMaxWriteBacklog;
    })) << "the held writer's queue fills up";
    if (kMemoryIsMeasurable) {
        // Unbounded, the transport would take the rest of the body into memory within this time.
        EXPECT_FALSE(WaitFor([&] { return StatusMiB("VmRSS") - m_baselineMiB > kMemoryBoundMiB; }, 3000))
            << "resident memory grew by " << StatusMiB("VmRSS") - m_baselineMiB << " MiB while the writer was held";
    }

    m_gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !m_observer.Finishes().empty(); }, 120000)) << "the download ends";
    const IDownloader::Result result = m_observer.Finishes()[0].result;
    EXPECT_EQ(result.code, ResultCode::Written);
    if (kMemoryIsMeasurable) {
        EXPECT_LT(PeakGrowthMiB(), kMemoryBoundMiB);
    }
    RecordProperty("peak_growth_mib", std::to_string(PeakGrowthMiB()));

    QFile file(result.filename);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    ASSERT_EQ(file.size(), size);
    const QByteArray zeros(4 << 20, '\0');
    qint64 mismatchAt = -1;
    for (qint64 offset = 0; offset < size && mismatchAt < 0; offset += zeros.size()) {
        const QByteArray block = file.read(zeros.size());
        if (block != zeros.left(block.size()) || block.isEmpty())
            mismatchAt = offset;
    }
    EXPECT_EQ(mismatchAt, -1) << "the body is zeros throughout";
}

TEST_P(HttpsMemoryTest, CompressedBodyIsSavedAsTheServerHoldsIt)
{
    // 16 MiB of zeros shrink to about 16 KB: inflated on the way, the file would be 1000 times larger.
    const QByteArray compressed = Gzip(QByteArray(16 << 20, '\0'));
    ASSERT_FALSE(compressed.isEmpty()) << "gzip failed";
    ASSERT_LT(compressed.size(), 100000);
    Serve("zeros.bin.gz", compressed, kFileTime);

    m_downloader->Download(QUrl(UrlOf("/zeros.bin.gz")), "HttpsTest/1.0", {}, 0);
    ASSERT_TRUE(WaitFor([&] { return !m_observer.Finishes().empty(); })) << "the download ends";
    const IDownloader::Result result = m_observer.Finishes()[0].result;
    EXPECT_EQ(result.code, ResultCode::Written);
    const QByteArray saved = ReadFile(result.filename);
    EXPECT_EQ(saved.size(), compressed.size());
    EXPECT_TRUE(saved == compressed) << "byte for byte what the server holds";
    EXPECT_EQ(result.mtime, kFileTime);
    if (kMemoryIsMeasurable) {
        EXPECT_LT(PeakGrowthMiB(), kMemoryBoundMiB);
    }
    const std::string logged = std::string(GetParam()) + " GET /zeros.bin.gz 200 HTTP/1.1 [identity]";
    EXPECT_THAT(AccessLogOnceLogged(logged), Contains(HasSubstr(logged)));
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpsMemoryTest, testing::Values("https", "http"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// --- Through the downloader: the read buffer of each connection ------------------------------

struct ReadBufferCase {
    const char* name;
    bool https;       // asked over TLS, else over plain HTTP
    const char* path; // /upgrade/ answers plain HTTP with a redirection to TLS
    qint64 readBuffer;
};

void PrintTo(const ReadBufferCase& c, std::ostream* os)
{
    *os << c.name;
}

class HttpsReadBufferTest : public HttpsTest, public testing::WithParamInterface<ReadBufferCase> {};

TEST_P(HttpsReadBufferTest, LongBodyHeldAtTheBoundArrivesWholeThroughTheBufferOfItsConnection)
{
    const ReadBufferCase& c = GetParam();
    // Past the point where a plain reply's buffer grows, and more than the backlog and Qt's
    // buffers hold together, so that the transfer stops while the writer is held.
    const QByteArray body = Body(8 * 1024 * 1024 + 4321);
    Serve("long.bin", body, kFileTime);
    Brenvik::Test::RecordingObserver observer;
    DownloaderQt downloader(&observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(), nullptr);
    // Declared after the downloader, so that a failed assertion lets the writer go before the
    // downloader's end waits for it.
    Brenvik::Test::WriterGate gate;
    gate.Block(DownloaderQtTestPeer::Writer(downloader));
    downloader.Download(QUrl(c.https ? m_nginx->HttpsUrl(c.path) : m_nginx->Url(c.path)), "HttpsTest/1.0", {}, 0);

    ASSERT_TRUE(WaitFor([&] {
        return DownloaderQtTestPeer::Backlog(downloader) >= DownloaderQtTestPeer::kMaxWriteBacklog;
    })) << "the held writer's queue fills up";
    // Asked while the reply runs: an ended download lets its replies go.
    EXPECT_EQ(DownloaderQtTestPeer::ReadBufferSize(downloader), c.readBuffer);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !observer.Finishes().empty(); })) << "the download ends";
    const IDownloader::Result result = observer.Finishes()[0].result;
    EXPECT_EQ(result.code, ResultCode::Written);
    EXPECT_TRUE(ReadFile(result.filename) == body) << "every byte, in order";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsReadBufferTest,
    testing::Values(ReadBufferCase{"Tls", true, "/long.bin", ReplyWriteChannel::kTlsReadBufferSize},
                    ReadBufferCase{"RedirectedToTls", false, "/upgrade/long.bin",
                                   ReplyWriteChannel::kTlsReadBufferSize},
                    ReadBufferCase{"PlainGrows", false, "/long.bin", ReplyWriteChannel::kLargeReadBufferSize}),
    [](const testing::TestParamInfo<ReadBufferCase>& info) { return std::string(info.param.name); });

// --- The metadata query ----------------------------------------------------------------------

TEST_F(HttpsTest, MetadataQueryFollowsSafeRedirectsOnly)
{
    const QByteArray compressed = Gzip(QByteArray(1 << 20, '\0'));
    ASSERT_FALSE(compressed.isEmpty()) << "gzip failed";
    Serve("zeros.bin.gz", compressed, kFileTime);

    struct Case {
        const char* name;
        QString url;
        qint64 size; // 0: the empty record
    };
    const Case cases[] = {
        {"plain", m_nginx->HttpsUrl("/file.bin"), kFileSize},
        {"https to https", m_nginx->HttpsUrl("/moved/file.bin"), kFileSize},
        // Asked for as it is stored, its Content-Length is its size on the server.
        {"compressed", m_nginx->HttpsUrl("/zeros.bin.gz"), compressed.size()},
        {"https to http", m_nginx->HttpsUrl("/downgrade/file.bin"), 0},
        {"untrusted certificate", m_nginx->UntrustedHttpsUrl("/file.bin"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UrlRemoteMetadata record = GetUrlRemoteMetadata(c.url, kMetadataTimeoutMs, 5);
        EXPECT_EQ(record.size, c.size);
        if (c.size > 0)
            EXPECT_EQ(record.lastModified.toSecsSinceEpoch(), kFileTime);
        else
            EXPECT_FALSE(record.lastModified.isValid());
    }
    const std::vector<std::string> log = AccessLog();
    EXPECT_THAT(log, Not(Contains(HasSubstr("http HEAD /file.bin")))) << "the downgrade was never asked";
    // Over either protocol: a HEAD has no body whose buffering could matter.
    EXPECT_THAT(log, Contains(AllOf(HasSubstr("https HEAD /zeros.bin.gz 200 "), HasSubstr("[identity]"))));
}

} // namespace
} // namespace Brenvik::Util
