/*
 * Runs a real DownloaderQt against scripted local HTTP answers, and in one group against nginx,
 * and compares what it reports to its observer with the file left on disk. A typical test
 * registers a route, calls Start, waits until enough finishes are recorded, then checks code,
 * reason, file name, file content and log. The fixture holds the server, observer, connection
 * checker, log capture and downloader that these steps share. Across the tests the result codes
 * come out as 0 written, 1 not modified, 2 cancelled, 3 network failure and 4 local failure. Tests
 * that need the disk side to lag block the writer before the download starts, and the gate has to
 * open again before the downloader is destroyed.
 */
#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "DownloadManager/Engine/ReplyInfo.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/WriterGate.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gmock/gmock.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/time.h>

#include <any>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

namespace Brenvik::Util {

// Reaches the parts of a downloader that a test must hold still to show what it bounds.
class DownloaderQtTestPeer {
public:
    // The writer lives on its own thread. Tests pass it to the gate, post queued calls to it or
    // read its handled-byte count, and leave its file operations to the downloader.
    static FileWriterQt& Writer(DownloaderQt& d) { return *d.m_parts->writer; }
    // Download puts the URL into this name, so the password test reads it right after the call to
    // see what the name gives away.
    static QString WriterThreadName(DownloaderQt& d) { return d.m_parts->writerThread->Thread().objectName(); }
    // Bytes emitted to the writer thread that it has not taken yet.
    static qint64 Backlog(DownloaderQt& d) { return d.m_parts->channel->Backlog(); }
    // The read buffer of the running request's reply.
    static qint64 ReadBufferSize(DownloaderQt& d) { return d.m_parts->network.LastReply()->readBufferSize(); }
    // The limits are taken from the channel itself, so the body sizes and bounds that the memory
    // tests compute move along when a limit is changed.
    static constexpr qint64 kMaxWriteBacklog = ReplyWriteChannel::kMaxWriteBacklog;
    // The size a reply's buffer grows to during a long transfer. One chunk can be this large, so
    // it is also how far the backlog may overshoot its bound.
    static constexpr qint64 kLargeReadBufferSize = ReplyWriteChannel::kLargeReadBufferSize;
    // The size set before the first byte arrives. The test of a reply that ends with data held
    // back sizes its body by this one, because the buffer may not have grown by then.
    static constexpr qint64 kReadBufferSize = ReplyWriteChannel::kReadBufferSize;
    // Makes every writer-thread start of downloaders built meanwhile go through `start`.
    class ThreadStartOverride {
    public:
        // The start function is a static shared by all downloaders, so the previous one is saved
        // in the initializer before the body replaces it.
        explicit ThreadStartOverride(DownloaderQt::StartThreadFunc start) : m_old(DownloaderQt::s_startWriterThread)
        {
            DownloaderQt::s_startWriterThread = start;
        }
        // Runs on an early return from a failed ASSERT too, so later tests start real threads
        // again. Download may try the start a second time, so the object has to outlive that call
        // and not just the construction.
        ~ThreadStartOverride() { DownloaderQt::s_startWriterThread = m_old; }
        // A copy would restore the saved function a second time, at a moment when another override
        // may be in force.
        ThreadStartOverride(const ThreadStartOverride&) = delete;
        ThreadStartOverride& operator=(const ThreadStartOverride&) = delete;

    private:
        DownloaderQt::StartThreadFunc m_old;
    };
};

namespace {

using Brenvik::Test::Body;
using Brenvik::Test::ReadFile;

using Brenvik::Test::FileSizeLimit;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::LogCapture;
using Brenvik::Test::RecordingObserver;
using Report = Brenvik::Test::RecordingObserver::Report;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using testing::ElementsAre;
using testing::IsEmpty;

// Expected when a 200 answer has no usable Last-Modified. It is 2^32 - 1, which is -1 held in 32
// unsigned bits, and so differs from 0, the time of a file really dated 1970 and also the value
// that failures and 304 answers report.
constexpr long long kNoMtime = 4294967295LL;

// Every test gets its own TMPDIR, so it can see each temporary directory a downloader makes.
class DownloaderQtTest : public testing::Test {
protected:
    // The directory, the environment and the checker have to be in place before the downloader is
    // used. A test that needs other conditions changes them afterwards or builds a second
    // downloader.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        // Kept for TearDown. The next fixture constructs its m_tmp before its own SetUp runs, so a
        // TMPDIR left pointing at this test's directory would by then name something already
        // deleted.
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        m_checker = std::make_shared<Brenvik::Test::FakeConnectionChecker>();
        m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
        // The lambda looks m_downloader up when it is called, so it follows a test that replaces
        // the downloader. The reason is read while the finish is being reported, before a later
        // download can change it.
        m_observer.reasonOfFinish = [this] { return m_downloader->FinishReason(); };
    }
    // The order matters: print what is known, let a held writer go, destroy the downloader, and
    // put the environment back last.
    void TearDown() override
    {
        // The recorded log, requests and reports are printed for failed tests alone. For a
        // timing-dependent failure they are often the one trace of what happened.
        if (HasFailure()) {
            for (const std::string& line : m_log.Texts())
                std::cerr << "  log: " << line << "\n";
            for (const HttpRequest& request : m_server.Requests())
                std::cerr << "  request: " << request.method << " " << request.target << "\n";
            for (const Report& r : m_observer.reports)
                std::cerr << "  report: " << r.event << " " << r.fraction << " code " << r.result.code << " "
                          << r.result.filename.toStdString() << " " << DownloadReason::CategoryName(r.reason.category)
                          << " " << r.reason.httpStatus << " " << r.reason.message.toStdString() << "\n";
        }
        // A test that returned early through ASSERT may have left the writer blocked. Destroying
        // the downloader has to end the writer's thread, which could not finish while it is held.
        m_gate.Open();
        // Destroyed here and not with the members, because members go in reverse order of
        // declaration and the gate would then disappear before the downloader.
        m_downloader.reset();
        qputenv("TMPDIR", m_oldTmpDir);
    }

    // With the defaults there is no cached copy, so the request is unconditional. Routes and
    // checker settings have to be made before this call.
    void Start(const std::string& path, const QString& cachedFile = {}, std::time_t cachedTime = 0,
               const QString& userAgent = QStringLiteral("test-agent"))
    {
        // Stored before Download is called, because some failures are reported inside that call
        // and their URL is compared with m_url.
        m_url = m_server.Url(path);
        m_downloader->Download(m_url, userAgent, cachedFile, cachedTime);
    }

    // Returns as soon as there are at least `count` finishes, so it cannot show that there are no
    // more. Tests that mean exactly one drain the events afterwards and count again.
    bool WaitForFinishes(std::size_t count)
    {
        return WaitFor([&] { return m_observer.Finishes().size() >= count; });
    }

    // The temporary directories downloaders made below this test's TMPDIR.
    QStringList TempDirs() const { return QDir(m_tmp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }
    QString DirOf(const QString& file) const { return QFileInfo(file).absolutePath(); }
    // The file has to lie exactly two levels below TMPDIR. With TMPDIR /tmp/t,
    // /tmp/t/brenvik-download-x/a.bin passes, while /tmp/t/a.bin and
    // /tmp/t/brenvik-download-x/sub/a.bin fail, so a server-supplied name that climbs or descends
    // is noticed.
    bool IsInsideATempDir(const QString& file) const
    {
        return QFileInfo(DirOf(file)).absolutePath() == QFileInfo(m_tmp.path()).absoluteFilePath() &&
               QFileInfo(DirOf(file)).fileName().startsWith("brenvik-download-");
    }

    QTemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server;
    LogCapture m_log;
    // Downloaders get a plain pointer to it, so it is declared before m_downloader and is
    // destroyed after it.
    RecordingObserver m_observer;
    // Shared with each downloader a test builds, so changing `connected` or `intervalMs` here
    // reaches the one in use. The interval is set before Download in the tests that rely on it.
    std::shared_ptr<Brenvik::Test::FakeConnectionChecker> m_checker;
    std::unique_ptr<DownloaderQt> m_downloader;
    Brenvik::Test::WriterGate m_gate;
    // The URL asked for last. Every report is expected to carry it, even when redirects led the
    // transfer elsewhere.
    QUrl m_url;
};

// --- The object as Qt sees it -----------------------------------------------------------------

TEST_F(DownloaderQtTest, MetaObjectNamesAndOrder)
{
    const QMetaObject* meta = m_downloader->metaObject();
    EXPECT_STREQ(meta->className(), "Brenvik::Util::DownloaderQt");
    QStringList methods;
    // Starting at methodOffset leaves out what QObject contributes, so the list holds the methods
    // that the class itself declares.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
        methods << QString::fromLatin1(meta->method(i).methodSignature());
    // Compared letter by letter and in order, WriteChunck included. Renaming a signal or slot,
    // changing a parameter type or moving a declaration changes what string-based connections and
    // method indexes find, and fails here.
    EXPECT_EQ(methods,
              QStringList({"CancelReply()", "WriteData(QByteArray)", "DataFinished()", "DownloadFinished()",
                           "WriteChunck()", "Progress(qlonglong,qlonglong,QUrl)", "NotifyFinished(int,QUrl)"}));
    // qt_metacast returns void*, so the pointer has to be adjusted to the IDownloader base
    // already. Returning plain `this` would differ wherever that base does not sit at the start of
    // the object.
    EXPECT_EQ(m_downloader->qt_metacast("IDownloader"), static_cast<IDownloader*>(m_downloader.get()));
    EXPECT_EQ(m_downloader->qt_metacast("Brenvik::Util::DownloaderQt"), m_downloader.get());
}

// --- A writer thread the system refuses --------------------------------------------------------

// What a process at its thread limit sees: QThread::start returns with the thread not running.
std::atomic<int> g_refusedStarts{0};
// Counts down with each start and goes below zero once used up, so each case sets it anew before
// building its downloader.
std::atomic<int> g_startsToRefuse{0};
bool RefuseSomeStarts(QThread& thread)
{
    // fetch_sub returns the value before the subtraction. With 1 to refuse, the first call sees 1
    // and refuses, and the second sees 0 and really starts the thread.
    if (g_startsToRefuse.fetch_sub(1) > 0) {
        ++g_refusedStarts;
        return false;
    }
    thread.start(QThread::LowestPriority);
    // Answers with the thread's actual state, so a start the system really refused during the test
    // is reported as a refusal as well.
    return thread.isRunning();
}

struct ThreadStartCase {
    const char* name;
    int refusals; // 1: only the constructor's start is refused; 2: Download's second try as well
    // Whether the body is expected on disk. If not, the download has to fail with code 4 before
    // any request is sent.
    bool written;
};

class DownloaderQtThreadStartTest : public DownloaderQtTest, public testing::WithParamInterface<ThreadStartCase> {};

TEST_P(DownloaderQtThreadStartTest, ARefusedThreadFailsTheDownloadOnceOrIsAskedForAgain)
{
    const QByteArray body = Body(70000);
    m_server.On("/t/file.bin", HttpResponse::Ok(body.toStdString()));
    // The counters and the override are set before the new downloader is built, because its
    // constructor already makes the first start. The fixture's own downloader got its thread in
    // SetUp and would show nothing.
    g_startsToRefuse = GetParam().refusals;
    g_refusedStarts = 0;
    DownloaderQtTestPeer::ThreadStartOverride override(&RefuseSomeStarts);
    m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
    m_observer.reasonOfFinish = [this] { return m_downloader->FinishReason(); };

    Start("/t/file.bin");
    // One refusal is made good by the second start inside Download, and the transfer then ends
    // through the event loop as usual. Two refusals leave no thread, so the failure has to be
    // there when Start returns.
    if (GetParam().written) {
        ASSERT_TRUE(WaitForFinishes(1));
    } else {
        // Reported before Download returns, like a temporary directory that cannot be made.
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
    }
    // Gives a second, queued report the chance to arrive before the finishes are counted.
    Brenvik::Test::DrainEvents();
    // With 2 refusals both the constructor and Download have asked once. With 1 the constructor
    // was refused and Download succeeded. A downloader that gave up at once or kept retrying would
    // produce another count or outcome.
    EXPECT_EQ(g_refusedStarts.load(), GetParam().refusals);
    const auto finishes = m_observer.Finishes();
    ASSERT_EQ(finishes.size(), 1u) << "reported once";
    EXPECT_EQ(finishes[0].url, m_url);
    if (GetParam().written) {
        EXPECT_EQ(finishes[0].result.code, 0);
        // Compared inside EXPECT_TRUE, so a mismatch does not print both bodies into the test
        // output.
        EXPECT_TRUE(ReadFile(finishes[0].result.filename) == body);
        return;
    }
    EXPECT_EQ(finishes[0].result.code, 4);
    EXPECT_EQ(finishes[0].reason.category, DownloadReason::Category::FileError);
    EXPECT_THAT(finishes[0].reason.message.toStdString(), testing::HasSubstr("thread"));
    EXPECT_TRUE(m_server.Requests().empty()) << "no request without a writer to take its body";
    // Destroying a downloader whose thread never ran must not wait for it.
    m_downloader.reset();
}

INSTANTIATE_TEST_SUITE_P(Refusals, DownloaderQtThreadStartTest,
                         testing::Values(ThreadStartCase{"RefusedTwice", 2, false},
                                         ThreadStartCase{"RefusedAtConstructionOnly", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A normal answer -------------------------------------------------------------------------

struct OkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // The expected result time in seconds since 1970, or kNoMtime when the headers give no usable
    // date.
    long long mtime;
};

class DownloaderQtOkTest : public DownloaderQtTest, public testing::WithParamInterface<OkCase> {};

TEST_P(DownloaderQtOkTest, WritesTheBodyAndReportsOnceAfterTheFileIsClosed)
{
    // The 17 extra bytes leave a short last piece: at 256 KiB per piece the body is 12 full pieces
    // and one of 17 bytes, so a lost tail shows.
    const QByteArray body = Body(3 * 1024 * 1024 + 17);
    HttpResponse response = HttpResponse::Ok(body.toStdString(), GetParam().headers);
    response.pieceSize = 256 * 1024;
    m_server.On("/files/data.bin", response);

    // Filled inside the report itself, since looking at the file after the wait could hide a
    // finish that was reported before the last bytes were on disk.
    std::optional<qint64> sizeOnDiskAtReport;
    m_observer.onReport = [&](const Report& r) {
        // Closed means the writer holds no file any more and every byte is on disk.
        if (r.event == IDownloadObserver::FinishEvent && m_downloader->GetDownloadedSize() == 0)
            sizeOnDiskAtReport = QFileInfo(r.result.filename).size();
    };
    EXPECT_EQ(m_downloader->GetDownloadedSize(), 0);
    Start("/files/data.bin");
    ASSERT_TRUE(WaitForFinishes(1)) << "finish of a 200 answer";
    Brenvik::Test::DrainEvents();

    const auto finishes = m_observer.Finishes();
    ASSERT_EQ(finishes.size(), 1u);
    const Report& finish = finishes[0];
    EXPECT_EQ(finish.url, m_url);
    EXPECT_EQ(finish.result.code, 0);
    EXPECT_EQ(finish.result.mtime, GetParam().mtime);
    EXPECT_EQ(QFileInfo(finish.result.filename).fileName(), "data.bin");
    EXPECT_TRUE(IsInsideATempDir(finish.result.filename)) << finish.result.filename.toStdString();
    EXPECT_TRUE(ReadFile(finish.result.filename) == body);
    // An empty optional equals no size, so this fails both when the finish came with the file
    // still open and when bytes were missing at that moment.
    EXPECT_EQ(sizeOnDiskAtReport, body.size());
    EXPECT_TRUE(
        m_log.Contains(google::GLOG_INFO, "Successfully finished downloading from " + m_url.toString().toStdString()));
}

// 21 October 2015, 07:28:00 GMT is 1445412480 seconds after the epoch. A missing header and one
// that cannot be parsed must give the same result, and neither may fail the download.
INSTANTIATE_TEST_SUITE_P(
    LastModified, DownloaderQtOkTest,
    testing::Values(OkCase{"Valid", {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 1445412480LL},
                    OkCase{"Missing", {}, kNoMtime}, OkCase{"NotADate", {{"Last-Modified", "yesterday"}}, kNoMtime}),
    [](const testing::TestParamInfo<OkCase>& info) { return std::string(info.param.name); });

struct RequestCase {
    // An empty string means that there is no cached copy, and then no date may be sent whatever
    // the time is.
    const char* cachedFile;
    std::time_t cachedTime;
    const char* ifModifiedSince; // nullptr: the header must be absent
};

class DownloaderQtRequestTest : public DownloaderQtTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(DownloaderQtRequestTest, SendsUserAgentIdentityAndIfModifiedSinceOnlyForACachedCopy)
{
    m_server.On("/a.txt", HttpResponse::Ok("x"));
    // Holds two letters outside ASCII, each two bytes in UTF-8. The server has to receive those
    // same bytes, so an agent sent as Latin-1 or with question marks fails the comparison.
    const QString agent = QString::fromUtf8("Br\xC3\xA9nvik/1.0 (t\xC3\xABst)");
    Start("/a.txt", GetParam().cachedFile, GetParam().cachedTime, agent);
    ASSERT_TRUE(WaitForFinishes(1));

    const auto requests = m_server.Requests("/a.txt");
    ASSERT_FALSE(requests.empty());
    for (const HttpRequest& request : requests) { // Qt may repeat it on a new connection
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.Header("User-Agent"), agent.toUtf8().toStdString());
        // Setting this header by hand keeps Qt from asking for gzip and inflating the answer
        // itself, which would make the saved bytes differ from the ones the server counted.
        EXPECT_EQ(request.Header("Accept-Encoding"), "identity");
        if (GetParam().ifModifiedSince)
            EXPECT_EQ(request.Header("If-Modified-Since"), GetParam().ifModifiedSince);
        else
            EXPECT_FALSE(request.HasHeader("If-Modified-Since"));
    }
}

// The second case is 2^32 + 5 seconds and is expected as five seconds past midnight in 1970: the
// cached time is reduced to 32 bits, which leaves 5. The last case is the final second of a leap
// day, 29 February 2024, where a wrong leap year rule would name another date.
INSTANTIATE_TEST_SUITE_P(Dates, DownloaderQtRequestTest,
                         testing::Values(RequestCase{"", 0, nullptr},
                                         RequestCase{"/cache/a.txt", (std::time_t(1) << 32) + 5,
                                                     "Thu, 01 Jan 1970 00:00:05 GMT"},
                                         RequestCase{"/cache/a.txt", 1445412480, "Wed, 21 Oct 2015 07:28:00 GMT"},
                                         RequestCase{"/cache/a.txt", 1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"}));

// An encoded body is the file the server holds: saved as sent, and its length is checked.
TEST_F(DownloaderQtTest, EncodedBodyIsSavedAsSentAndACutOneFails)
{
    // A gzip header on bytes that do not inflate: a Qt that inflated would fail or change them.
    const std::string gzipped = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + Body(30000).toStdString();
    // The uncut round comes first and shows that the bytes arrive unchanged. The cut round then
    // differs from it in the early close alone.
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        // The observer outlives each round's downloader, so without clearing it the wait below
        // would be satisfied by the previous round's finish.
        m_observer.reports.clear();
        m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
        HttpResponse r = HttpResponse::Ok(gzipped, {{"Content-Encoding", "gzip"}});
        if (cut) {
            // The whole answer is 10 + 30000 = 30010 bytes, and the connection closes after 10000.
            // The encoding must not keep the downloader from noticing that 20010 bytes are absent.
            r.end = HttpResponse::End::Close;
            r.endAfterBytes = 10000;
        }
        m_server.On("/a.tar.gz", r);
        Start("/a.tar.gz");
        ASSERT_TRUE(WaitForFinishes(1));
        Brenvik::Test::DrainEvents(20);

        const Report finish = m_observer.Finishes().at(0);
        if (cut) {
            EXPECT_EQ(finish.result.code, 3);
        } else {
            EXPECT_EQ(finish.result.code, 0);
            EXPECT_TRUE(ReadFile(finish.result.filename).toStdString() == gzipped);
        }
    }
}

// Qt does not always see a body cut short as an error; the count against the announced length does.
TEST_F(DownloaderQtTest, ABodyShorterThanItsAnnouncedLengthIsCutAndNoOtherIs)
{
    m_server.On("/length.bin", HttpResponse::Ok(Body(1000).toStdString()));
    QNetworkAccessManager network;
    // Declared after `network`, so the reply is destroyed before the manager that owns it as a
    // child and is not deleted twice.
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(m_server.Url("/length.bin")))));
    ASSERT_TRUE(WaitFor([&] { return reply->isFinished(); }));
    ASSERT_EQ(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 1000);
    // The announced length is 1000, and the cases lie on both sides of it: 999 bytes are cut, 1000
    // are complete, and 1001 are more than announced, which does not count as cut.
    const struct {
        qint64 received;
        bool cut;
    } cases[] = {{0, true}, {999, true}, {1000, false}, {1001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        // An empty string is the answer for no error, so the check turns it into a bool and
        // compares that with the expectation.
        const QString error = ReplyInfo::ShortBodyError(AnswerHead::FromReply(*reply), c.received);
        EXPECT_EQ(!error.isEmpty(), c.cut) << error.toStdString();
    }
}

// --- Redirects ---------------------------------------------------------------------------------

TEST_F(DownloaderQtTest, RedirectRenamesTheFileButReportsTheRequestedUrl)
{
    // The target holds an encoded space. The route has to match the encoded path, while the file
    // name is expected decoded, as "final name.txt".
    m_server.On("/start", HttpResponse::Redirect(302, "/moved/final%20name.txt"));
    m_server.On("/moved/final%20name.txt", HttpResponse::Ok(Body(5000).toStdString()));
    Start("/start");
    ASSERT_TRUE(WaitForFinishes(1));

    const Report finish = m_observer.Finishes().at(0);
    EXPECT_EQ(finish.url, m_url);
    EXPECT_EQ(finish.result.code, 0);
    EXPECT_EQ(QFileInfo(finish.result.filename).fileName(), "final name.txt");
    EXPECT_TRUE(ReadFile(finish.result.filename) == Body(5000));
    // One file in the directory shows that the output was renamed when the redirect became known,
    // with nothing left behind under the name "start".
    EXPECT_EQ(QDir(DirOf(finish.result.filename)).entryList(QDir::Files), QStringList{"final name.txt"});
    ASSERT_FALSE(m_observer.Fractions().empty());
    // Progress is held to this as well as the finish: a caller that identifies its task by URL
    // would not recognise the redirected one.
    for (const Report& r : m_observer.reports)
        EXPECT_EQ(r.url, m_url);
}

// The path "/dir/" ends in a slash and so offers no file name. The name taken from the first URL,
// start.bin, has to survive, and the log notes the empty one.
TEST_F(DownloaderQtTest, RedirectToATargetWithoutNameKeepsTheName)
{
    m_server.On("/start.bin", HttpResponse::Redirect(301, "/dir/"));
    m_server.On("/dir/", HttpResponse::Ok("payload"));
    Start("/start.bin");
    ASSERT_TRUE(WaitForFinishes(1));

    const Report finish = m_observer.Finishes().at(0);
    EXPECT_EQ(finish.result.code, 0);
    EXPECT_EQ(QFileInfo(finish.result.filename).fileName(), "start.bin");
    EXPECT_EQ(ReadFile(finish.result.filename), "payload");
    EXPECT_TRUE(
        m_log.Contains(google::GLOG_ERROR, "URL has empty filepath. URL = " + m_server.Url("/dir/").toStdString()));
}

// --- Names the server controls ----------------------------------------------------------------

struct NameCase {
    const char* name;
    std::string requestPath; // what the downloader asks for
    const char* redirectTo;  // where that answers 302 to, or nullptr
    const char* fileName;    // the output file's name
};

class DownloaderQtNameTest : public DownloaderQtTest, public testing::WithParamInterface<NameCase> {};

TEST_P(DownloaderQtNameTest, OutputFileStaysInItsDirectoryWithALegalName)
{
    const NameCase& c = GetParam();
    // Routes are matched without the query, so "/dir/?q=1" is registered as "/dir/". Without a
    // question mark, find returns npos and substr keeps the whole path.
    const std::string requested = c.requestPath.substr(0, c.requestPath.find('?'));
    // The path that finally delivers the body: the redirect's target if there is one, else the
    // requested path itself.
    const std::string served = c.redirectTo ? c.redirectTo : requested;
    if (c.redirectTo)
        m_server.On(requested, HttpResponse::Redirect(302, c.redirectTo));
    // Qt may send an encoded path as given or normalised ("/f/.." asks for "/"); serve each form.
    m_server.On("/", HttpResponse::Ok("body"));
    m_server.On(served, HttpResponse::Ok("body"));
    // The third form is the path after QUrl has parsed and re-encoded it. A route missing here
    // would give a 404, and the test would fail for a reason unrelated to file names.
    m_server.On(QUrl(m_server.Url(served)).path(QUrl::FullyEncoded).toStdString(), HttpResponse::Ok("body"));
    Start(c.requestPath);
    ASSERT_TRUE(WaitForFinishes(1)) << "a finish for " << c.requestPath;

    const Report finish = m_observer.Finishes().at(0);
    EXPECT_EQ(finish.result.code, 0);
    EXPECT_EQ(QFileInfo(finish.result.filename).fileName().toStdString(), c.fileName);
    EXPECT_TRUE(IsInsideATempDir(finish.result.filename)) << finish.result.filename.toStdString();
    EXPECT_EQ(ReadFile(finish.result.filename), "body");
    // A single entry below TMPDIR shows that no name made the downloader create a further
    // directory beside its own.
    EXPECT_EQ(TempDirs().size(), 1u);
}

// The first case decodes to ..\..\evil.txt: the leading dot and both backslashes each become an
// underscore, giving _._.._evil.txt. NUL, colon and question mark are replaced the same way, so a,
// NUL, b, colon, question mark gives a_b__.txt. Device names get an underscore in front, trailing
// dots are dropped, a leading dot is replaced, and a path with no usable name becomes index.html.
// Redirect targets go through the same rules.
INSTANTIATE_TEST_SUITE_P(Names, DownloaderQtNameTest,
                         testing::Values(NameCase{"Backslashes", "/f/..%5C..%5Cevil.txt", nullptr, "_._.._evil.txt"},
                                         NameCase{"DotDot", "/f/%2E%2E", nullptr, "index.html"},
                                         NameCase{"DeviceName", "/f/con.txt", nullptr, "_con.txt"},
                                         NameCase{"ReservedAndNul", "/f/a%00b%3A%3F.txt", nullptr, "a_b__.txt"},
                                         NameCase{"TrailingDots", "/f/name.txt..", nullptr, "name.txt"},
                                         NameCase{"NoPathAtAll", "/", nullptr, "index.html"},
                                         NameCase{"EndsInSlash", "/dir/?q=1", nullptr, "index.html"},
                                         NameCase{"RedirectToADevice", "/r", "/f/nul", "_nul"},
                                         NameCase{"RedirectToAHiddenName", "/report.pdf", "/.bash_profile",
                                                  "_bash_profile"},
                                         NameCase{"NamelessThenRedirectNamesIt", "/list/", "/x/real.bin", "real.bin"}),
                         [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// --- 304 -----------------------------------------------------------------------------------------

// 304 to any conditional GET, the body to an unconditional one.
HttpResponse Conditional(const HttpRequest& request, const std::string& body)
{
    if (!request.HasHeader("If-Modified-Since"))
        return HttpResponse::Ok(body);
    return HttpResponse::Status(304);
}

// Code 1 means that the cached copy is reported as the result, and code 0 that the file was
// fetched again because the names were judged different.
struct NotModifiedCase {
    const char* name;
    const char* cachedName;
    std::optional<bool> differs; // the comparison function's answer; nullopt: no function
    int code;
};

class DownloaderQtNotModifiedTest : public DownloaderQtTest, public testing::WithParamInterface<NotModifiedCase> {};

TEST_P(DownloaderQtNotModifiedTest, CachedCopyOrARealRefetch)
{
    const NotModifiedCase& c = GetParam();
    m_server.On("/files/data.bin", [](const HttpRequest& r) { return Conditional(r, "fresh body"); });
    if (c.differs) {
        // A local copy is captured by value, so the function stored in the downloader does not
        // refer to the test's parameter.
        const bool differs = *c.differs;
        // Set before Start, because the function is consulted when the 304 arrives. Without it,
        // the downloader's own comparison of names decides.
        m_downloader->SetIsFileNamesDiffersFunc([differs](const ioPath&, const ioPath&) { return differs; });
    }
    // Nothing in the test creates this path, so the outcome rests on the names and not on a file
    // that exists.
    const QString cached = QStringLiteral("/cache/") + c.cachedName;
    Start("/files/data.bin", cached, 1445412480);
    ASSERT_TRUE(WaitForFinishes(1));
    Brenvik::Test::DrainEvents(20);

    const auto finishes = m_observer.Finishes();
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].url, m_url);
    EXPECT_EQ(finishes[0].result.code, c.code);
    // The caller gets the cached path back exactly as it passed it in, with time 0, since this
    // download wrote no file of its own.
    if (c.code == 1) {
        EXPECT_EQ(finishes[0].result.filename, cached);
        EXPECT_EQ(finishes[0].result.mtime, 0);
        for (const HttpRequest& r : m_server.Requests())
            EXPECT_TRUE(r.HasHeader("If-Modified-Since")) << "no refetch";
        EXPECT_TRUE(m_log.Contains(google::GLOG_INFO, "File " + m_url.toString().toStdString() +
                                                          " is not changed on server. No need to redownload"));
    } else {
        EXPECT_EQ(ReadFile(finishes[0].result.filename), "fresh body");
        // The last request must be unconditional. With the header still on it, the server would
        // answer 304 again and there would be no body to save.
        EXPECT_FALSE(m_server.Requests("/files/data.bin").back().HasHeader("If-Modified-Since"));
        EXPECT_TRUE(m_log.Contains(google::GLOG_INFO, "Server responded with 304, but filename was changed"));
        EXPECT_EQ(TempDirs().size(), 1u) << "the first attempt's directory is gone";
    }
}

// Without a function the base names are compared: data.bin equals the URL's name and is kept,
// 0f3a.cache differs and is fetched again. With a function its answer wins in both directions,
// even over equal names.
INSTANTIATE_TEST_SUITE_P(Names, DownloaderQtNotModifiedTest,
                         testing::Values(NotModifiedCase{"SameName", "data.bin", std::nullopt, 1},
                                         NotModifiedCase{"OtherName", "0f3a.cache", std::nullopt, 0},
                                         NotModifiedCase{"OtherNameButFunctionSaysSame", "0f3a.cache", false, 1},
                                         NotModifiedCase{"SameNameButFunctionSaysDiffer", "data.bin", true, 0}),
                         [](const testing::TestParamInfo<NotModifiedCase>& info) {
                             return std::string(info.param.name);
                         });

// The cached name entry.bin differs from the final name data.bin, so the 304 at the end of the
// redirect leads to a second, unconditional request. It goes straight to the final address, while
// all reports stay under the URL of the task.
TEST_F(DownloaderQtTest, RefetchAfter304FollowsTheRedirectButReportsTheTaskUrl)
{
    m_server.On("/start", HttpResponse::Redirect(302, "/final/data.bin"));
    m_server.On("/final/data.bin", [](const HttpRequest& r) { return Conditional(r, "fresh body"); });
    Start("/start", "/cache/entry.bin", 1445412480);
    ASSERT_TRUE(WaitForFinishes(1));
    Brenvik::Test::DrainEvents(20);

    const auto finishes = m_observer.Finishes();
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].url, m_url);
    EXPECT_EQ(finishes[0].result.code, 0);
    EXPECT_EQ(QFileInfo(finishes[0].result.filename).fileName(), "data.bin");
    EXPECT_EQ(ReadFile(finishes[0].result.filename), "fresh body");
    // Qt may send a request again on a new connection, so what counts is where the refetch went.
    for (const HttpRequest& r : m_server.Requests("/start"))
        EXPECT_TRUE(r.HasHeader("If-Modified-Since"));
    // Guards the calls of back() below, which are undefined on an empty list.
    ASSERT_FALSE(m_server.Requests().empty());
    EXPECT_EQ(m_server.Requests().back().path, "/final/data.bin");
    EXPECT_FALSE(m_server.Requests().back().HasHeader("If-Modified-Since"));
    for (const Report& r : m_observer.reports)
        EXPECT_EQ(r.url, m_url);
}

// The refetch asks unconditionally: a 304 to it leaves nothing to fall back on.
TEST_F(DownloaderQtTest, ServerThatAlwaysAnswers304IsAskedTwiceOnlyAndFails)
{
    // The route ignores the request's headers, so the unconditional second request gets a 304 too.
    // The cached name other.bin differs from data.bin, which is what makes the downloader ask that
    // second time.
    m_server.On("/data.bin", HttpResponse::Status(304));
    Start("/data.bin", "/cache/other.bin", 1445412480);
    ASSERT_TRUE(WaitForFinishes(1));
    Brenvik::Test::DrainEvents(20);

    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    const Report finish = m_observer.Finishes()[0];
    EXPECT_EQ(finish.result.code, ResultCode::NetworkFailure);
    // The cached file was rejected by name, so it must not come back as the result of the failure.
    EXPECT_NE(finish.result.filename, "/cache/other.bin");
    EXPECT_EQ(finish.reason.category, DownloadReason::Category::NotModifiedNoCache);
    EXPECT_EQ(finish.reason.httpStatus, 304);
    // One refetch, not a loop (Qt itself may repeat a request on a new connection).
    EXPECT_GE(m_server.RequestCount(), 2u);
    // Two requests are the downloader's own, and each may be repeated once by Qt on a new
    // connection, which makes four. A loop would go past that.
    EXPECT_LE(m_server.RequestCount(), 4u);
}

// --- Failures --------------------------------------------------------------------------------

struct FailureCase {
    const char* name;
    HttpResponse response;
    std::string sent; // the body bytes the server sends before it fails
};

class DownloaderQtFailureTest : public DownloaderQtTest, public testing::WithParamInterface<FailureCase> {};

// A failed transfer still names its output file. Whatever was written stays there, so the content
// can be compared with what the server managed to send.
TEST_P(DownloaderQtFailureTest, NetworkErrorReportsCode3WithThePartialFile)
{
    m_server.On("/f.bin", GetParam().response);
    Start("/f.bin");
    ASSERT_TRUE(WaitForFinishes(1));
    Brenvik::Test::DrainEvents(20);

    const auto finishes = m_observer.Finishes();
    ASSERT_EQ(finishes.size(), 1u);
    EXPECT_EQ(finishes[0].result.code, 3);
    EXPECT_EQ(finishes[0].result.mtime, 0);
    EXPECT_EQ(QFileInfo(finishes[0].result.filename).fileName(), "f.bin");
    // Chunks still queued when the file is closed are dropped: what is there is a prefix.
    const std::string written = ReadFile(finishes[0].result.filename).toStdString();
    // compare looks at no more than the first written.size() bytes of `sent`. A file that is empty
    // or holds a true prefix gives 0, while one that is longer than what was sent, or has other
    // bytes, does not.
    EXPECT_EQ(GetParam().sent.compare(0, written.size(), written), 0);
    EXPECT_EQ(m_log.CountPrefix(google::GLOG_INFO, "Failed to Download " + m_url.toString().toStdString() +
                                                       " : connection failed with code: "),
              1);
}

// Announces `total` bytes, sends `bytes` of them and then keeps the connection open. The transfer
// neither ends nor fails by itself, so the test decides what happens next.
HttpResponse StallAfter(int bytes, int total = 300000)
{
    HttpResponse r = HttpResponse::Ok(Body(total).toStdString());
    r.end = HttpResponse::End::Stall;
    r.endAfterBytes = bytes;
    return r;
}

// Announces 200000 bytes and closes the connection after 60000, so 140000 are missing at the end.
HttpResponse CutShort()
{
    HttpResponse r = HttpResponse::Ok(Body(200000).toStdString());
    r.end = HttpResponse::End::Close;
    r.endAfterBytes = 60000;
    return r;
}

// The text that comes with a 404 goes through the same output file as any body, so "no such file"
// is what that case may find on disk.
INSTANTIATE_TEST_SUITE_P(Errors, DownloaderQtFailureTest,
                         testing::Values(FailureCase{"NotFound", HttpResponse::Status(404, "no such file"),
                                                     "no such file"},
                                         FailureCase{"CutShort", CutShort(), Body(60000).toStdString()}),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Qt may deliver a redirect loop's error before the reply's finished; the failure stays a network
// one, reported once, however the two are ordered. Repeated, since the order varies between runs.
TEST_F(DownloaderQtTest, RedirectLoopIsOneNetworkFailure)
{
    // The two routes point at each other, so no body is ever reached and Qt ends the transfer once
    // its limit of redirects is passed.
    m_server.On("/loop/a.bin", HttpResponse::Redirect(302, "/loop/b.bin"));
    m_server.On("/loop/b.bin", HttpResponse::Redirect(302, "/loop/a.bin"));
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        m_observer.reports.clear();
        m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
        Start("/loop/a.bin");
        ASSERT_TRUE(WaitForFinishes(1));
        Brenvik::Test::DrainEvents(20);
        const auto finishes = m_observer.Finishes();
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(finishes[0].result.code, 3);
        EXPECT_EQ(finishes[0].url, m_url);
        EXPECT_EQ(finishes[0].reason.category, DownloadReason::Category::RedirectRefused);
    }
}

// A path longer than the system allows: the directory can still be made, the file in it cannot.
TEST_F(DownloaderQtTest, OutputFileThatCannotBeCreatedSaysWhyWithThePath)
{
    QString deep = m_tmp.path();
    // Each step adds 201 characters, so the path ends between 3800 and 4000. That is still below
    // the 4096 bytes Linux allows for a path, and each component stays under the limit of 255.
    while (deep.size() < 3800)
        deep += "/" + QString(200, 'd');
    ASSERT_TRUE(QDir().mkpath(deep));
    // The fixture's downloader exists already and still picks this up, because the directory is
    // made when Download runs and not in the constructor.
    qputenv("TMPDIR", deep.toLocal8Bit());
    // A name of 240 characters is legal by itself. It is the whole path, with the temporary
    // directory's own name in between, that becomes too long.
    const std::string name(240, 'n');
    m_server.On("/" + name, HttpResponse::Ok("x"));
    Start("/" + name);

    ASSERT_EQ(m_observer.Finishes().size(), 1u) << "reported before Download returns";
    const DownloadReason reason = m_observer.Finishes()[0].reason;
    EXPECT_EQ(m_observer.Finishes()[0].result.code, ResultCode::LocalFailure);
    EXPECT_EQ(reason.category, DownloadReason::Category::FileError);
    EXPECT_TRUE(reason.path.startsWith(deep)) << reason.path.toStdString();
    EXPECT_TRUE(reason.path.endsWith(QString::fromStdString(name)));
    EXPECT_EQ(reason.systemError, "File name too long");
    // The message is put together from the path and the system's text. Checking all three keeps
    // the separate fields and the readable sentence in agreement.
    EXPECT_EQ(reason.message, "cannot create " + reason.path + ": File name too long");
    // The output file is opened before the request is sent, so a local failure causes no traffic
    // at all.
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(DownloaderQtTest, FailureBeforeAnyRequestReportsCode4BeforeDownloadReturns)
{
    m_server.On("/a.bin", HttpResponse::Ok("x"));
    // A file where the directory should be: nothing can be made below it. (A missing TMPDIR makes
    // Qt fall back to the file system's root instead.)
    const QString notADirectory = m_tmp.path() + "/not-a-directory";
    // The temporary QFile creates an empty file and closes it at the end of the statement, which
    // leaves a plain file where a directory is needed.
    QFile(notADirectory).open(QIODevice::WriteOnly);
    qputenv("TMPDIR", notADirectory.toLocal8Bit());
    Start("/a.bin");

    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    EXPECT_EQ(m_observer.Finishes()[0].url, m_url);
    EXPECT_EQ(m_observer.Finishes()[0].result.code, 4);
    EXPECT_TRUE(m_observer.Finishes()[0].result.filename.isEmpty());
    EXPECT_EQ(m_observer.Finishes()[0].result.mtime, 0);
    EXPECT_TRUE(m_log.Contains(google::GLOG_ERROR, "DownloaderQt::download() Failed to create temporary directory."));
    EXPECT_EQ(m_observer.Finishes()[0].reason.category, DownloadReason::Category::FileError);
    // No directory was made, so there is no output path to name. The reason gives the place where
    // it was tried, and the file name of the result stays empty.
    EXPECT_EQ(m_observer.Finishes()[0].reason.path, notADirectory);
    // The failure has been reported already. Draining shows that nothing queued reports it a
    // second time or sends the request after all.
    Brenvik::Test::DrainEvents(20);
    EXPECT_EQ(m_observer.Finishes().size(), 1u);
    EXPECT_EQ(m_server.RequestCount(), 0u);
}

TEST_F(DownloaderQtTest, OutputFileThatCannotBeOpenedReportsCode4BeforeDownloadReturns)
{
    // The writer still holds the first download's file, so the second cannot open one.
    HttpResponse stall = HttpResponse::Ok(Body(100000).toStdString());
    stall.end = HttpResponse::End::Stall;
    stall.endAfterBytes = 1000;
    m_server.On("/first.bin", stall);
    m_server.On("/second.bin", HttpResponse::Ok("x"));
    Start("/first.bin");
    // A size above zero means that the writer has its file open. Without this wait, the second
    // Download might come before there is anything in its way.
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() > 0; })) << "first bytes written";

    // Asks the same object again while its first transfer is still running. m_url now holds the
    // second address, and the failure has to be reported under that one.
    Start("/second.bin");
    ASSERT_EQ(m_observer.Finishes().size(), 1u);
    EXPECT_EQ(m_observer.Finishes()[0].url, m_url);
    EXPECT_EQ(m_observer.Finishes()[0].result.code, 4);
    EXPECT_EQ(m_log.CountPrefix(google::GLOG_ERROR, "Fail to open file " + m_tmp.path().toStdString()), 1);
    EXPECT_EQ(m_observer.Finishes()[0].reason.category, DownloadReason::Category::FileError);
    EXPECT_EQ(m_observer.Finishes()[0].reason.systemError, "the previous file is still open");
    EXPECT_EQ(m_server.Requests("/second.bin").size(), 0u);
    // Lets the first, still stalled connection go before the fixture is taken down.
    m_server.ReleaseStalls();
}

// --- Why a download ended ---------------------------------------------------------------------

QString ClosedPortUrl()
{
    QTcpServer probe;
    // Port 0 makes the system pick a free port. After the close nobody listens there, so
    // connecting to it is refused at once and does not have to time out.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/x.bin").arg(port);
}

struct ReasonCase {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to. The table is built
    // before any test's server exists, so the URL with its port can be worked out only when the
    // case runs.
    QString (*serve)(TestHttpServer&); // routes the answer; returns the URL to ask for
    const char* cachedFile;            // "": no cached copy
    int code;
    DownloadReason::Category category;
    int httpStatus;
    const char* message; // how the message begins
    // Makes the connection checker say that there is no connection, with an interval short enough
    // for it to speak before anything else ends the transfer.
    bool offline = false;
    bool cancel = false;
};

class DownloaderQtReasonTest : public DownloaderQtTest, public testing::WithParamInterface<ReasonCase> {};

TEST_P(DownloaderQtReasonTest, EveryFinishSaysWhy)
{
    const ReasonCase& c = GetParam();
    if (c.offline) {
        // Set before Download, so the first check already sees the lost connection.
        m_checker->connected = false;
        m_checker->intervalMs = 30;
    }
    // Assigned directly and not through Start, since some cases return an address that is not on
    // the test server.
    m_url = c.serve(m_server);
    // The first character tells whether a cached file is given. An empty string goes with time 0,
    // so such a case sends an unconditional request.
    m_downloader->Download(m_url, "agent", c.cachedFile, *c.cachedFile ? 1445412480 : 0);
    if (c.cancel) {
        ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() > 0; })) << "first bytes written";
        m_downloader->Cancel();
    }
    ASSERT_TRUE(WaitForFinishes(1));

    const Report finish = m_observer.Finishes()[0];
    EXPECT_EQ(finish.result.code, c.code);
    // Both sides are turned into their names, so a failure prints readable words and not two
    // numbers.
    EXPECT_STREQ(DownloadReason::CategoryName(finish.reason.category), DownloadReason::CategoryName(c.category));
    EXPECT_EQ(finish.reason.httpStatus, c.httpStatus);
    // The table gives just the start of the message, because the rest may hold addresses or
    // figures. An empty string matches any message.
    EXPECT_THAT(finish.reason.message.toStdString(), testing::StartsWith(c.message));
    // A path belongs to file failures, and this table has none, so it has to stay empty
    // throughout.
    EXPECT_TRUE(finish.reason.path.isEmpty());
    m_server.ReleaseStalls();
}

using Category = DownloadReason::Category;

// One row for each way an ending is classified. The status is the one the server sent where its
// answer decided the outcome, and 0 where no answer came or the end came from this side, as with a
// cancel or a lost connection.
INSTANTIATE_TEST_SUITE_P(
    Reasons, DownloaderQtReasonTest,
    testing::Values(ReasonCase{"Ok",
                               [](TestHttpServer& s) {
                                   s.On("/f.bin", HttpResponse::Ok("x"));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::Written, Category::None, 200, ""},
                    ReasonCase{"NotFound", [](TestHttpServer& s) { return s.Url("/missing.bin"); }, "",
                               ResultCode::NetworkFailure, Category::HttpStatus, 404, "404 Not Found"},
                    ReasonCase{"ServerError",
                               [](TestHttpServer& s) {
                                   s.On("/f.bin", HttpResponse::Status(500));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::HttpStatus, 500, "500 Internal Server Error"},
                    ReasonCase{"Forbidden",
                               [](TestHttpServer& s) {
                                   s.On("/f.bin", HttpResponse::Status(403));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::HttpStatus, 403, "403 Forbidden"},
                    ReasonCase{"Unauthorized",
                               [](TestHttpServer& s) {
                                   // No credentials are supplied, so Qt cannot answer the
                                   // challenge and the 401 becomes the final result.
                                   HttpResponse r = HttpResponse::Status(401);
                                   r.headers = {{"WWW-Authenticate", "Basic realm=\"files\""}};
                                   s.On("/f.bin", r);
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::HttpStatus, 401, "401 Unauthorized"},
                    ReasonCase{"OwnPhrase",
                               [](TestHttpServer& s) {
                                   HttpResponse r = HttpResponse::Status(404);
                                   // The server's own phrase has to appear in the message, which
                                   // shows that the text is not looked up from the number.
                                   r.reason = "Gone Fishing";
                                   s.On("/f.bin", r);
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::HttpStatus, 404, "404 Gone Fishing"},
                    ReasonCase{"Refused", [](TestHttpServer&) { return ClosedPortUrl(); }, "",
                               ResultCode::NetworkFailure, Category::ConnectionRefused, 0, "Connection refused"},
                    ReasonCase{"CutBody",
                               [](TestHttpServer& s) {
                                   // The status stays 200, because the head arrived whole and it
                                   // was the body that broke off. Judging by the status alone
                                   // would take this for a success.
                                   s.On("/f.bin", CutShort());
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::ConnectionReset, 200, ""},
                    // A label longer than DNS allows: Qt gives up on the name without asking any resolver.
                    ReasonCase{"HostNotFound",
                               [](TestHttpServer&) { return QString("http://" + QString(70, 'a') + ".invalid/x.bin"); },
                               "", ResultCode::NetworkFailure, Category::HostNotFound, 0, "Host"},
                    ReasonCase{"RedirectToFtp",
                               [](TestHttpServer& s) {
                                   // Qt does not follow a redirect from http to ftp, so the
                                   // address is not contacted and the 302 remains the last status
                                   // seen.
                                   s.On("/f.bin", HttpResponse::Redirect(302, "ftp://127.0.0.1:1/f.bin"));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::RedirectRefused, 302, ""},
                    ReasonCase{"Offline",
                               [](TestHttpServer& s) {
                                   // No body byte is sent and the transfer stays open, so the
                                   // connection check is what ends it.
                                   s.On("/f.bin", StallAfter(0));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::Disconnected, 0, "no internet connection",
                               true},
                    ReasonCase{"Cancelled",
                               [](TestHttpServer& s) {
                                   // The first 5000 bytes give the cancel something to interrupt.
                                   // The 200 has been received by then, yet a cancel reports
                                   // status 0.
                                   s.On("/f.bin", StallAfter(5000));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::Cancelled, Category::Cancelled, 0, "cancelled", false, true},
                    ReasonCase{"PartToARequestForAll",
                               [](TestHttpServer& s) {
                                   // The request asked for the whole file, so a 206 is the wrong
                                   // answer even though it succeeded as HTTP. Accepting it would
                                   // store 1000 bytes as if they were all 5000.
                                   s.On("/f.bin", HttpResponse::Partial(Body(1000).toStdString(), 0, 5000));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::BadResponse, 206,
                               "the server sent part of the file (206) to a request for all of it"},
                    // Few fields, so that Qt 6 (which drops every header past its field limit) sees them too.
                    ReasonCase{"HugeHeaderBlock",
                               [](TestHttpServer& s) {
                                   HttpResponse r = HttpResponse::Ok("x");
                                   // 60 fields of 2000 characters are 120000 bytes of values
                                   // alone. The expected message ends after the first digit of the
                                   // figure it states, so the exact size need not be repeated in
                                   // the table.
                                   for (int i = 0; i < 60; ++i)
                                       r.headers.emplace_back("X-Big-" + std::to_string(i), std::string(2000, 'h'));
                                   s.On("/f.bin", r);
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::BadResponse, 200, "the server sent 1"},
                    ReasonCase{"NotModified",
                               [](TestHttpServer& s) {
                                   // The cached name f.bin equals the one in the URL, so the 304
                                   // is accepted. The row after this one serves the same answer
                                   // without a cached file and has to fail.
                                   s.On("/f.bin", HttpResponse::Status(304));
                                   return s.Url("/f.bin");
                               },
                               "/cache/f.bin", ResultCode::NotModified, Category::NotModified, 304,
                               "the server answered 304"},
                    ReasonCase{"NotModifiedWithoutCache",
                               [](TestHttpServer& s) {
                                   s.On("/f.bin", HttpResponse::Status(304));
                                   return s.Url("/f.bin");
                               },
                               "", ResultCode::NetworkFailure, Category::NotModifiedNoCache, 304,
                               "the server answered 304 Not Modified, but there is no cached copy"}),
    [](const testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

// --- Progress --------------------------------------------------------------------------------

TEST_F(DownloaderQtTest, ProgressIsTheReceivedFraction)
{
    // The fraction is received divided by total: 512 of 1024 gives 0.5. A total of 0 or -1, which
    // means unknown, gives 0 and no division. 2048 of 1024 gives 2.0, so nothing is capped, and
    // the repeated pair shows that equal values are still passed on.
    const struct {
        qlonglong received, total;
        double fraction;
    } cases[] = {{512, 1024, 0.5}, {512, 1024, 0.5}, {0, 0, 0.0}, {7, -1, 0.0}, {2048, 1024, 2.0}, {1024, 1024, 1.0}};
    const QUrl url("http://example.invalid/x");
    for (const auto& c : cases) {
        // Called by name through the meta-object, as a string-based connection would do it. The
        // object lives on this thread, so the call runs at once and the fractions can be read
        // after the loop.
        ASSERT_TRUE(QMetaObject::invokeMethod(m_downloader.get(), "Progress", Q_ARG(qlonglong, c.received),
                                              Q_ARG(qlonglong, c.total), Q_ARG(QUrl, url)));
    }
    EXPECT_THAT(m_observer.Fractions(), ElementsAre(0.5, 0.5, 0.0, 0.0, 2.0, 1.0));
    for (const Report& r : m_observer.reports)
        EXPECT_EQ(r.url, url);
}

TEST_F(DownloaderQtTest, ProgressOfATransferGrowsToOneOrStaysZeroWithoutSize)
{
    for (const bool withLength : {true, false}) {
        SCOPED_TRACE(withLength);
        m_observer.reports.clear();
        m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
        // 400000 bytes in pieces of 50000 are 8 pieces, and with 60 ms between them the transfer
        // takes about 400 ms, long enough for several progress reports.
        HttpResponse r = HttpResponse::Ok(Body(400000).toStdString());
        r.pieceSize = 50000;
        r.pieceDelay = std::chrono::milliseconds(60); // Qt reports progress about every 100 ms
        r.contentLength = withLength;
        // Without an announced length the close of the connection is what marks the end of the
        // body, so the two settings go together.
        r.closeAfter = !withLength;
        m_server.On("/p.bin", r);
        Start("/p.bin");
        ASSERT_TRUE(WaitForFinishes(1));
        EXPECT_EQ(m_observer.Finishes()[0].result.code, 0);

        const std::vector<double> fractions = m_observer.Fractions();
        ASSERT_GE(fractions.size(), 2u);
        if (withLength) {
            // Equal neighbours are allowed, since the same value may be reported twice. Going
            // backwards is not.
            EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
            EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
            // At least one value lies strictly between 0 and 1. A downloader that reported just
            // the start and the end would pass the other two checks.
            EXPECT_GT(std::count_if(fractions.begin(), fractions.end(), [](double f) { return f > 0 && f < 1; }), 0);
        } else {
            // Qt gives the size with the very last report, once the connection has closed.
            EXPECT_THAT(std::vector<double>(fractions.begin(), fractions.end() - 1), testing::Each(0.0));
        }
    }
}

// --- Connection check --------------------------------------------------------------------------

TEST_F(DownloaderQtTest, CheckWhileConnectedReportsNothingAndChecksAgain)
{
    // The server takes the request and sends nothing back, so no progress or data can interfere
    // with the timing of the checks.
    HttpResponse silent;
    silent.end = HttpResponse::End::NoResponse;
    m_server.On("/slow.bin", silent);
    m_checker->intervalMs = 30;
    Start("/slow.bin");

    // One check would show that the timer fired. Three show that it is armed again after a check
    // that found the connection up.
    ASSERT_TRUE(WaitFor([&] { return m_checker->checks.load() >= 3; })) << "three checks";
    EXPECT_THAT(m_observer.Finishes(), IsEmpty());
    m_server.ReleaseStalls();
}

TEST_F(DownloaderQtTest, CheckWithoutConnectionReportsCode3AndLaterDataReopensTheFile)
{
    const QByteArray body = Body(200000);
    // The rest of the body waits for the check's report, however late the check comes.
    HttpResponse r = HttpResponse::Ok(body.toStdString());
    // The sequence is fixed by events: 100000 bytes arrive, the check reports code 3 and closes
    // the file, and that report releases the other 100000. They reopen the file, and the end is
    // then reported with code 0.
    r.end = HttpResponse::End::Stall;
    r.endAfterBytes = 100000;
    r.resumeOnRelease = true;
    m_server.On("/gap.bin", r);
    m_checker->intervalMs = 1000; // Qt may not report progress for the first burst, so no re-arm
    m_checker->connected = false;
    m_observer.onReport = [&](const Report& report) {
        if (report.event == IDownloadObserver::FinishEvent) {
            // The connection is back before the rest is released, so a further check does not add
            // another failure between the two finishes.
            m_checker->connected = true;
            m_server.ReleaseStalls();
        }
    };
    Start("/gap.bin");

    ASSERT_TRUE(WaitForFinishes(2)) << "the check's report, then the normal end";
    const auto finishes = m_observer.Finishes();
    EXPECT_EQ(finishes[0].result.code, 3);
    EXPECT_EQ(finishes[0].result.mtime, 0);
    EXPECT_EQ(QFileInfo(finishes[0].result.filename).fileName(), "gap.bin");
    EXPECT_EQ(finishes[1].result.code, 0);
    // The same path comes back, and the full body is in it: the file was reopened and continued,
    // not started again and not replaced by a new one.
    EXPECT_EQ(finishes[1].result.filename, finishes[0].result.filename);
    EXPECT_TRUE(ReadFile(finishes[1].result.filename) == body);
}

// --- Cancel, abort, destruction --------------------------------------------------------------

TEST_F(DownloaderQtTest, CancelReportsProgressThenCode2InsideTheCall)
{
    m_server.On("/c.bin", StallAfter(50000));
    Start("/c.bin");
    // Waits for exactly the 50000 bytes that the server sends. With all of them on disk nothing is
    // queued for the writer, so the content after the cancel is known to the byte.
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 50000; })) << "first bytes on disk";

    // Drops the earlier progress, so what is recorded next comes from the cancel alone.
    m_observer.reports.clear();
    m_downloader->Cancel();
    // Copied before the event loop runs again. Both reports therefore have to be made inside
    // Cancel, and anything that arrives later is counted separately below.
    const std::vector<Report> during = m_observer.reports;

    ASSERT_EQ(during.size(), 2u);
    EXPECT_EQ(during[0].event, IDownloadObserver::ProgressEvent);
    EXPECT_EQ(during[1].event, IDownloadObserver::FinishEvent);
    EXPECT_EQ(during[1].result.code, 2);
    EXPECT_EQ(during[1].result.mtime, 0);
    EXPECT_TRUE(ReadFile(during[1].result.filename) == Body(300000).left(50000));
    EXPECT_EQ(m_downloader->GetDownloadedSize(), 0) << "the file is closed";

    Brenvik::Test::DrainEvents(20);
    // The second cancel finds nothing left to stop. Together with the two drains it shows that
    // neither it nor the stopped reply's late signals add a report.
    m_downloader->Cancel();
    Brenvik::Test::DrainEvents(20);
    EXPECT_EQ(m_observer.reports.size(), 2u) << "nothing after the reported cancel";
}

// Qt reads a huge header block in its own thread, for seconds to minutes; this thread stays free,
// so a cancel (the host's stop, a stall limit) acts while it reads.
TEST_F(DownloaderQtTest, CancelWhileQtReadsAHugeHeaderBlockActsAtOnce)
{
    HttpResponse flood = HttpResponse::Ok("x");
    // The header lines come before the end of the head, so while Qt reads them the downloader has
    // seen neither a status nor a body byte.
    flood.floodHeaderLines = 200000;
    m_server.On("/flood.bin", flood);
    Start("/flood.bin");
    ASSERT_TRUE(m_server.WaitForRequests(1)) << "the request reached the server";
    // A condition of the test itself: had Qt finished with the flood already, the cancel would
    // prove nothing about the time during which it reads.
    ASSERT_TRUE(m_observer.Finishes().empty()) << "Qt finished reading the flood already";

    m_downloader->Cancel();
    ASSERT_EQ(m_observer.Finishes().size(), 1u) << "the cancel was reported inside the call";
    EXPECT_EQ(m_observer.Finishes()[0].result.code, ResultCode::Cancelled);
    EXPECT_EQ(m_observer.Finishes()[0].reason.category, DownloadReason::Category::Cancelled);
}

TEST_F(DownloaderQtTest, AbortThenDestroyReportsNothingAndRemovesTheDirectory)
{
    // The second round leaves Abort out, so destroying a downloader in the middle of a transfer
    // has to be just as silent and as tidy.
    for (const bool abortFirst : {true, false}) {
        SCOPED_TRACE(abortFirst);
        m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
        m_observer.reports.clear();
        m_server.On("/a.bin", StallAfter(50000));
        Start("/a.bin");
        ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 50000; }));
        ASSERT_EQ(TempDirs().size(), 1u);

        // The progress of the first 50000 bytes was legitimate. Clearing it leaves the list free
        // for what stopping might add.
        m_observer.reports.clear();
        if (abortFirst)
            m_downloader->Abort();
        m_downloader.reset();
        // A report queued before the destruction would be delivered now, with the downloader
        // already gone.
        Brenvik::Test::DrainEvents(20);

        EXPECT_THAT(m_observer.reports, IsEmpty()) << "not even the abort's last progress";
        EXPECT_THAT(TempDirs(), IsEmpty());
        m_server.ReleaseStalls();
    }
}

// Once everything queued to the writer's thread so far has run, the reports it posted here are
// handled: after this, a close the writer made has reported, or never will.
void WaitForTheWriter(DownloaderQt& downloader)
{
    // Shared with the queued lambda, which may run after this function has given up waiting and
    // its locals are gone.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    // A queued call goes behind whatever was posted to the writer's thread before it, so when the
    // flag is set the earlier writes and closes have been carried out.
    QMetaObject::invokeMethod(
        &DownloaderQtTestPeer::Writer(downloader), [reached] { reached->store(true); }, Qt::QueuedConnection);
    ASSERT_TRUE(WaitFor([&] { return reached->load(); })) << "the writer's thread took its queue";
    // The writer's own reports are posted to this thread and may still wait here, so they are
    // delivered before the caller counts finishes.
    Brenvik::Test::DrainEvents(20);
}

// A cancel or an abort with no reply to stop (before the first Download, after a reported end)
// stops nothing and is not kept for the next Download of the object.
struct NothingToStopCase {
    const char* name;
    bool abort;
    bool afterAnEnd; // else before any Download
};

class DownloaderQtNothingToStopTest : public DownloaderQtTest, public testing::WithParamInterface<NothingToStopCase> {};

TEST_P(DownloaderQtNothingToStopTest, LeavesTheNextDownloadAlone)
{
    const NothingToStopCase& c = GetParam();
    const QByteArray body = Body(50000);
    m_server.On("/first.bin", HttpResponse::Ok("first"));
    m_server.On("/second.bin", HttpResponse::Ok(body.toStdString()));
    if (c.afterAnEnd) {
        Start("/first.bin");
        ASSERT_TRUE(WaitForFinishes(1));
        // The finish is known, but the first download may still have calls under way. They are let
        // through, so that the cancel really meets an idle object.
        WaitForTheWriter(*m_downloader);
    }
    // Is 0 for the cases before any download and 1 after one, so the same counts serve both kinds.
    const std::size_t before = m_observer.Finishes().size();

    if (c.abort)
        m_downloader->Abort();
    else
        m_downloader->Cancel();
    Brenvik::Test::DrainEvents(20);
    EXPECT_EQ(m_observer.Finishes().size(), before) << "nothing ran, so nothing is reported";

    // A request that had been remembered would stop this download. The full body and code 0 show
    // that it was forgotten.
    Start("/second.bin");
    ASSERT_TRUE(WaitForFinishes(before + 1)) << "the next download is reported";
    WaitForTheWriter(*m_downloader);
    const auto finishes = m_observer.Finishes();
    ASSERT_EQ(finishes.size(), before + 1);
    EXPECT_EQ(finishes.back().url, m_url);
    EXPECT_EQ(finishes.back().result.code, ResultCode::Written);
    EXPECT_TRUE(ReadFile(finishes.back().result.filename) == body);
}

INSTANTIATE_TEST_SUITE_P(Requests, DownloaderQtNothingToStopTest,
                         testing::Values(NothingToStopCase{"CancelBeforeDownload", false, false},
                                         NothingToStopCase{"AbortBeforeDownload", true, false},
                                         NothingToStopCase{"CancelAfterTheEnd", false, true},
                                         NothingToStopCase{"AbortAfterTheEnd", true, true}),
                         [](const testing::TestParamInfo<NothingToStopCase>& info) {
                             return std::string(info.param.name);
                         });

// A request while no reply of the task runs for the moment: the finished reply's file is being
// closed on the writer's thread, or the 304's file was let go and the refetch runs.
struct LateRequestCase {
    const char* name;
    bool refetch; // else the file closes
    bool abort;
    int code; // of the one finish; -1: none
};

class DownloaderQtLateRequestTest : public DownloaderQtTest, public testing::WithParamInterface<LateRequestCase> {};

TEST_P(DownloaderQtLateRequestTest, OnlyTheRunningReplyIsStoppedAndAnAbortSilencesTheClose)
{
    const LateRequestCase& c = GetParam();
    const QByteArray body = Body(100000);
    if (c.refetch) {
        // Conditional requests get a 304 and others a body that stalls halfway. The body is
        // captured by value, because the handler is called later for each request.
        m_server.On("/files/data.bin", [body](const HttpRequest& r) {
            HttpResponse stalled = HttpResponse::Ok(body.toStdString());
            stalled.end = HttpResponse::End::Stall;
            stalled.endAfterBytes = 50000;
            return r.HasHeader("If-Modified-Since") ? HttpResponse::Status(304) : stalled;
        });
        Start("/files/data.bin", "/cache/0f3a.cache", 1445412480);
        // The 304 brings no body, so 50000 bytes can have come from the refetch alone. This tells
        // the test that the second request is the one now running.
        ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 50000; })) << "the refetch's bytes";
    } else {
        // Blocked before the download starts, so the file cannot close and the gap between the end
        // of the reply and its report stays open until the test has made its request.
        m_gate.Block(DownloaderQtTestPeer::Writer(*m_downloader));
        m_server.On("/files/data.bin", HttpResponse::Ok(body.toStdString()));
        Start("/files/data.bin");
        ASSERT_TRUE(
            WaitFor([&] { return m_log.CountPrefix(google::GLOG_INFO, "Successfully finished downloading from ") > 0; }))
            << "the reply ended; its file waits for the held writer";
    }
    ASSERT_THAT(m_observer.Finishes(), IsEmpty());

    if (c.abort)
        m_downloader->Abort();
    else
        m_downloader->Cancel();
    // Opened after the cancel or abort, so that the close runs with the request already made. In
    // the refetch cases nothing was blocked.
    m_gate.Open();
    if (c.code >= 0) {
        ASSERT_TRUE(WaitForFinishes(1));
    }
    // Without a finish to wait for, this is how the abort cases know that the writer's close has
    // run and would have been reported by now.
    WaitForTheWriter(*m_downloader);

    const auto finishes = m_observer.Finishes();
    if (c.code < 0) {
        EXPECT_THAT(finishes, IsEmpty());
    } else {
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(finishes[0].result.code, c.code);
        EXPECT_EQ(QFileInfo(finishes[0].result.filename).fileName(), "data.bin");
        // A cancel during the close leaves the complete file of 100000 bytes. A cancel of the
        // refetch leaves the 50000 that had arrived.
        EXPECT_TRUE(ReadFile(finishes[0].result.filename) == (c.refetch ? body.left(50000) : body));
        EXPECT_EQ(TempDirs().size(), 1u) << "the 304's directory is gone";
    }
    m_server.ReleaseStalls();
}

// A cancel stops a running reply. In the first case the reply has already ended, so the download
// counts as written despite the cancel. An abort also silences a close that is still to come, so
// neither abort case has a finish.
INSTANTIATE_TEST_SUITE_P(
    Requests, DownloaderQtLateRequestTest,
    testing::Values(LateRequestCase{"CancelWhileTheFileCloses", false, false, ResultCode::Written},
                    LateRequestCase{"AbortWhileTheFileCloses", false, true, -1},
                    LateRequestCase{"CancelDuringTheRefetch", true, false, ResultCode::Cancelled},
                    LateRequestCase{"AbortDuringTheRefetch", true, true, -1}),
    [](const testing::TestParamInfo<LateRequestCase>& info) { return std::string(info.param.name); });

// Another thread may ask: the stop and its reports happen on the downloader's thread, in order
// with the reply's signals, never on the caller's.
class DownloaderQtOtherThreadTest : public DownloaderQtTest, public testing::WithParamInterface<bool> {};

TEST_P(DownloaderQtOtherThreadTest, ARequestFromAnotherThreadActsOnTheDownloadersThread)
{
    const bool abort = GetParam();
    HttpResponse r = StallAfter(50000, 100000);
    r.resumeOnRelease = true; // a reply that was not stopped would then end and report
    m_server.On("/t.bin", r);
    Start("/t.bin");
    ASSERT_TRUE(WaitFor([&] { return m_downloader->GetDownloadedSize() == 50000; }));
    m_observer.reports.clear();
    // Records the thread on which each report runs. A thread other than the downloader's would
    // appear here even if the reports themselves were right.
    auto reportedOn = std::make_shared<std::vector<QThread*>>();
    m_observer.onReport = [reportedOn](const Report&) { reportedOn->push_back(QThread::currentThread()); };

    std::thread other([&] {
        if (abort)
            m_downloader->Abort();
        else
            m_downloader->Cancel();
    });
    // Joined before this thread handles events again, so the request has been made but cannot have
    // been carried out yet. The list read next is not being written at the same time.
    other.join();
    EXPECT_THAT(*reportedOn, IsEmpty()) << "nothing ran on the caller's thread";

    if (abort) {
        Brenvik::Test::DrainEvents(20);
        m_server.ReleaseStalls();
        // The server has been told to send the rest, so a reply that was still running would end
        // and report within these 500 ms. The wait is expected to run out.
        EXPECT_FALSE(WaitFor([&] { return !m_observer.reports.empty(); }, 500)) << "the reply was stopped silently";
    } else {
        ASSERT_TRUE(WaitForFinishes(1));
        const auto finishes = m_observer.Finishes();
        EXPECT_EQ(finishes[0].result.code, ResultCode::Cancelled);
        EXPECT_TRUE(ReadFile(finishes[0].result.filename) == Body(100000).left(50000));
        EXPECT_THAT(*reportedOn, testing::Each(QThread::currentThread()));
        m_server.ReleaseStalls();
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, DownloaderQtOtherThreadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Abort" : "Cancel");
                         });

TEST_F(DownloaderQtTest, AutoRemoveOffKeepsTheDirectory)
{
    m_downloader->SetAutoRemoveTemporaryFiles(false);
    m_server.On("/keep.bin", HttpResponse::Ok("kept"));
    Start("/keep.bin");
    ASSERT_TRUE(WaitForFinishes(1));
    // Taken before the downloader is destroyed. The file is read again afterwards, which works
    // only if its directory was kept.
    const QString file = m_observer.Finishes()[0].result.filename;
    m_downloader.reset();
    EXPECT_EQ(ReadFile(file), "kept");
}

// --- Memory bound --------------------------------------------------------------------------------

TEST_F(DownloaderQtTest, StopsReadingWhileTheWriterIsBehindAndLosesNothing)
{
    // Well above the backlog bound and one large read buffer together, so an unbounded queue could
    // be told from a bounded one.
    const QByteArray body = Body(24 * 1024 * 1024 + 123);
    m_server.On("/big.bin", HttpResponse::Ok(body.toStdString()));
    m_gate.Block(DownloaderQtTestPeer::Writer(*m_downloader));
    Start("/big.bin");

    const qint64 bound = DownloaderQtTestPeer::kMaxWriteBacklog;
    ASSERT_TRUE(WaitFor([&] { return DownloaderQtTestPeer::Backlog(*m_downloader) >= bound; }))
        << "the writer's queue fills up to its bound";
    // Unbounded, the whole body would pile up in the queue within this time. The last chunk taken
    // before the bound was seen may be as large as the reply's read buffer.
    const qint64 most = bound + DownloaderQtTestPeer::kLargeReadBufferSize;
    // Watches for the bound to be exceeded and expects to wait in vain for 1.5 seconds. A single
    // look at the backlog might come before the overrun.
    EXPECT_FALSE(WaitFor([&] { return DownloaderQtTestPeer::Backlog(*m_downloader) > most; }, 1500));
    EXPECT_THAT(m_observer.Finishes(), IsEmpty());

    // Reading has to start again once the writer catches up. The complete body at the end shows
    // that pausing neither lost bytes nor left the transfer hanging.
    m_gate.Open();
    ASSERT_TRUE(WaitForFinishes(1));
    const Report finish = m_observer.Finishes()[0];
    EXPECT_EQ(finish.result.code, 0);
    EXPECT_TRUE(ReadFile(finish.result.filename) == body);
}

TEST_F(DownloaderQtTest, TheReadBufferIsBoundedBeforeTheFirstByte)
{
    // Unbounded until the first chunk, Qt may take a whole fast body into memory before it.
    m_server.On("/bounded.bin", HttpResponse::Ok(Body(1000).toStdString()));
    Start("/bounded.bin");
    // Read before the event loop gets to run, so the limit has to have been set inside Download
    // and not when the first data arrived.
    EXPECT_EQ(DownloaderQtTestPeer::ReadBufferSize(*m_downloader), DownloaderQtTestPeer::kReadBufferSize);
    ASSERT_TRUE(WaitForFinishes(1));
}

TEST_F(DownloaderQtTest, EndOfReplyWhileDataIsHeldBackIsWrittenInOrder)
{
    // Small enough that the reply finishes while the downloader still holds bytes back: what is
    // left once reading stops fits the reply's first read buffer, grown or not (on a busy machine
    // it may not have grown yet when the writer's bound is reached).
    const QByteArray body =
        Body(DownloaderQtTestPeer::kMaxWriteBacklog + DownloaderQtTestPeer::kReadBufferSize / 2 + 321);
    m_server.On("/mid.bin", HttpResponse::Ok(body.toStdString()));
    m_gate.Block(DownloaderQtTestPeer::Writer(*m_downloader));
    bool finishedWhileBlocked = false;
    m_observer.onReport = [&](const Report& r) { finishedWhileBlocked |= r.event == IDownloadObserver::FinishEvent; };
    Start("/mid.bin");

    ASSERT_TRUE(WaitFor([&] {
        return m_log.CountPrefix(google::GLOG_INFO, "Successfully finished downloading from ") > 0;
    })) << "the reply ends while the writer is held";
    // The reply has ended, but its bytes are not on disk, so a finish now would hand out a file
    // that is incomplete.
    EXPECT_FALSE(finishedWhileBlocked);
    // The queue is above its bound here, by half the first read buffer and 321 bytes. Once a reply
    // has ended, the held-back rest is passed on at once, since no later data signal would come to
    // fetch it.
    EXPECT_EQ(DownloaderQtTestPeer::Backlog(*m_downloader), body.size()) << "all of it queued, nothing lost";
    m_gate.Open();
    ASSERT_TRUE(WaitForFinishes(1));
    EXPECT_EQ(m_observer.Finishes()[0].result.code, 0);
    EXPECT_TRUE(ReadFile(m_observer.Finishes()[0].result.filename) == body);
}

// --- The write channel on its own, as a resuming downloader uses it ----------------------------

struct ChannelCase {
    const char* name;
    FileWriterQt::Mode mode;
    // The file's length when the channel opens it: appending starts behind the old bytes,
    // overwriting starts at 0.
    qint64 startOffset;
    bool keepsOldBytes;
};

class ReplyWriteChannelTest : public DownloaderQtTest, public testing::WithParamInterface<ChannelCase> {};

TEST_P(ReplyWriteChannelTest, AppendsAtTheOffsetOrRestartsAndCountsWhatItSent)
{
    const ChannelCase& c = GetParam();
    // 29 characters long, which is the start offset that the Append case expects.
    const QByteArray old = "bytes from an earlier attempt";
    const QByteArray body = Body(3 * 1024 * 1024 + 5); // long enough to grow the read buffer
    m_server.On("/rest.bin", HttpResponse::Ok(body.toStdString()));
    const QString path = m_tmp.path() + "/partial.bin";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(old);
    }

    QThread writerThread;
    FileWriterQt writer;
    // Moved before the thread starts. Queued calls to the writer then run on that thread, as they
    // do inside a downloader.
    writer.moveToThread(&writerThread);
    writerThread.start();
    // Stays at -1 until the close is reported. It is atomic because the writer's thread sets it
    // while this thread polls it.
    std::atomic<int> closeCode{-1}; // the writer's Finished, on its thread
    QObject::connect(
        &writer, &FileWriterQt::Finished, &writer, [&](int code) { closeCode = code; }, Qt::DirectConnection);
    // The channel does not call the writer's Write itself: the first function decides how a chunk
    // travels, and the second gives the current path when it is asked for.
    ReplyWriteChannel channel(
        writer,
        [&](const QByteArray& chunk) {
            // The chunk is captured by value. The caller's reference would be gone by the time the
            // writer's thread runs the call.
            QMetaObject::invokeMethod(
                &writer, [&writer, chunk] { writer.Write(chunk); }, Qt::QueuedConnection);
        },
        [&] { return path; });
    ASSERT_TRUE(channel.Open(path, c.mode));
    EXPECT_EQ(channel.StartOffset(), c.startOffset);

    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(m_server.Url("/rest.bin"))));
    // Attached before the event loop runs, so the read buffer is limited before the reply can
    // deliver anything.
    channel.Attach(*reply);
    QObject::connect(reply, &QIODevice::readyRead, [&] { channel.Drain(*reply); });
    QObject::connect(reply, &QNetworkReply::finished, [&] {
        // The rest is sent first and the close is queued behind it. The other way round, the last
        // chunks would meet a closed file.
        channel.DrainRest(*reply);
        QMetaObject::invokeMethod(
            &writer, [&writer] { writer.Close(); }, Qt::QueuedConnection);
    });
    const bool closed = WaitFor([&] { return closeCode.load() >= 0; });
    // The thread is ended before the ASSERT that follows. Returning with it still running would
    // destroy a running QThread, which aborts the whole test program.
    writerThread.quit();
    writerThread.wait();
    ASSERT_TRUE(closed) << "the writer closed the file";

    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->readBufferSize(), ReplyWriteChannel::kLargeReadBufferSize);
    // In a downloader this call follows the writer's signal. Here the test makes it by hand, after
    // the thread has stopped, so that the channel can settle its account.
    channel.OnWriterFinished(closeCode.load());
    EXPECT_FALSE(channel.HasHole());
    EXPECT_EQ(channel.BytesSent(), body.size());
    EXPECT_EQ(channel.ReplyBytes(), body.size());
    EXPECT_EQ(channel.Backlog(), 0);
    const QByteArray expected = c.keepsOldBytes ? old + body : body;
    // For Append this is 29 + 3145733 = 3145762. Start offset and sent bytes have to add up to the
    // file's size, which is what a later attempt would resume from.
    EXPECT_EQ(channel.StartOffset() + channel.BytesSent(), expected.size());
    EXPECT_TRUE(ReadFile(path) == expected);
    reply->deleteLater();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplyWriteChannelTest,
                         testing::Values(ChannelCase{"Append", FileWriterQt::Append, 29, true},
                                         ChannelCase{"Overwrite", FileWriterQt::Overwrite, 0, false}),
                         [](const testing::TestParamInfo<ChannelCase>& info) { return std::string(info.param.name); });

// --- Lost data is never a success --------------------------------------------------------------

TEST_F(DownloaderQtTest, WriteThatFailedOnceMakesTheEndCode4)
{
    // The limit lets the first half in short and is lifted before the second is sent, so the
    // file gets a hole and the writes after it succeed.
    const QByteArray body = Body(600000);
    HttpResponse r = HttpResponse::Ok(body.toStdString());
    r.end = HttpResponse::End::Stall;
    r.endAfterBytes = 300000;
    r.resumeOnRelease = true;
    m_server.On("/big.bin", r);
    {
        // The limit lives in this block alone. Of the 300000 bytes sent first, the part beyond
        // 200000 cannot be written, and leaving the block lifts the limit again.
        FileSizeLimit limit(200000);
        ASSERT_TRUE(limit.ok());
        Start("/big.bin");
        ASSERT_TRUE(WaitForFinishes(1)) << "the report of the failed write";
    }
    // Released after the limit is gone, so the second half is written without error. The end still
    // has to be a failure, because the bytes in between are lost.
    m_server.ReleaseStalls();
    EXPECT_EQ(m_observer.Finishes()[0].result.code, 4);
    // One report per failed chunk, then the one of the close.
    ASSERT_TRUE(WaitFor([&] {
        return m_log.CountPrefix(google::GLOG_INFO, "Successfully finished downloading from ") > 0 &&
               m_downloader->GetDownloadedSize() == 0 &&
               int(m_observer.Finishes().size()) ==
                   m_log.CountPrefix(google::GLOG_ERROR, "Failed to write to file: ") + 1;
    })) << "the end of the reply and the file closed";

    const auto finishes = m_observer.Finishes();
    // Later successful writes must not turn the last report into a success, so each finish is
    // checked, the one made at the close included.
    for (const Report& f : finishes) {
        EXPECT_EQ(f.result.code, 4);
        EXPECT_EQ(f.reason.category, DownloadReason::Category::FileError);
        EXPECT_FALSE(f.reason.systemError.isEmpty());
        EXPECT_EQ(QFileInfo(f.reason.path).fileName(), "big.bin");
    }
    const QByteArray written = ReadFile(finishes.back().result.filename);
    EXPECT_LT(written.size(), body.size());
    // What was written before the failure is intact up to the limit. The size check above shows
    // that something behind it is missing.
    EXPECT_TRUE(written.startsWith(body.left(200000)));
}

TEST_F(DownloaderQtTest, ChunksDroppedByTheConnectionCheckMakeTheEndCode4)
{
    // The check closes the file while a chunk waits for the held writer; that chunk is lost, and
    // the data after the gap lands after the hole.
    HttpResponse r = HttpResponse::Ok(Body(200000).toStdString());
    r.end = HttpResponse::End::Stall;
    r.endAfterBytes = 100000;
    r.resumeOnRelease = true;
    m_server.On("/hole.bin", r);
    m_checker->intervalMs = 1000; // Qt may not report progress for the first burst, so no re-arm
    m_checker->connected = false;
    // With the writer held, the first 100000 bytes wait in its queue when the check closes the
    // file. This is what makes them arrive too late.
    m_gate.Block(DownloaderQtTestPeer::Writer(*m_downloader));
    m_observer.onReport = [&](const Report& report) {
        if (report.event == IDownloadObserver::FinishEvent) {
            m_checker->connected = true;
            m_gate.Open();
        }
    };
    Start("/hole.bin");

    // The rest may come only once the held chunk met the closed file: data arriving before that
    // reopens the file in time, and the chunk lands whole.
    ASSERT_TRUE(WaitForFinishes(1)) << "the check's report";
    // Handled bytes include dropped ones, so this count is reached although nothing was written.
    // Waiting for the file to grow would not work here.
    ASSERT_TRUE(WaitFor([&] { return DownloaderQtTestPeer::Writer(*m_downloader).GetHandledBytes() >= 100000; }))
        << "the writer took the held chunk";
    m_server.ReleaseStalls();
    ASSERT_TRUE(WaitForFinishes(2)) << "the end";
    const auto finishes = m_observer.Finishes();
    EXPECT_EQ(finishes[0].result.code, 3);
    // The second half was written and the server ended normally, yet the first half is not in the
    // file, so the end is a local failure and not a success.
    EXPECT_EQ(finishes[1].result.code, 4);
    EXPECT_TRUE(m_log.Contains(google::GLOG_ERROR, "No file was opened to write"));
}

// How a reply ends after the connection check closed the file and its held chunks met the closed
// file: no later byte reopens it, so no close of the writer is left to report the end.
struct DroppedEndCase {
    const char* name;
    bool cancel; // else the server closes the connection: the body is complete
    int code;
    DownloadReason::Category category;
};

class DownloaderQtDroppedEndTest : public DownloaderQtTest, public testing::WithParamInterface<DroppedEndCase> {};

TEST_P(DownloaderQtDroppedEndTest, ChunksDroppedByTheConnectionCheckWithNothingAfterThemStillEndOnce)
{
    const DroppedEndCase& c = GetParam();
    const QByteArray body = Body(100000);
    HttpResponse r = HttpResponse::Ok(body.toStdString());
    r.contentLength = false; // the end is the connection's close, which the test decides
    r.end = HttpResponse::End::Stall;
    // The stall comes after the last byte. The body is complete on the server's side, and what
    // stays open is just the end of the reply.
    r.endAfterBytes = static_cast<std::size_t>(body.size());
    m_server.On("/dropped.bin", r);
    // Leaves a second for the whole body to reach the writer's queue, which the first wait below
    // relies on, before the check closes the file.
    m_checker->intervalMs = 1000;
    m_checker->connected = false;
    m_gate.Block(DownloaderQtTestPeer::Writer(*m_downloader));
    m_observer.onReport = [&](const Report& report) {
        if (report.event == IDownloadObserver::FinishEvent) {
            m_checker->connected = true;
            m_gate.Open();
        }
    };
    Start("/dropped.bin");

    ASSERT_TRUE(WaitFor([&] { return DownloaderQtTestPeer::Backlog(*m_downloader) == body.size(); }))
        << "the whole body waits for the held writer";
    ASSERT_TRUE(WaitForFinishes(1)) << "the check's report";
    ASSERT_TRUE(WaitFor([&] { return DownloaderQtTestPeer::Writer(*m_downloader).GetHandledBytes() >= body.size(); }))
        << "the writer took the held chunks";
    if (c.cancel)
        m_downloader->Cancel();
    else
        m_server.ReleaseStalls();
    ASSERT_TRUE(WaitForFinishes(2)) << "the end of the reply is reported";
    // Another 300 ms without a third finish: the writer closing nothing and the reply ending must
    // not both report.
    EXPECT_FALSE(WaitFor([&] { return m_observer.Finishes().size() > 2; }, 300)) << "and reported once";
    const auto finishes = m_observer.Finishes();
    EXPECT_EQ(finishes[0].result.code, ResultCode::NetworkFailure);
    EXPECT_EQ(finishes[1].result.code, c.code);
    EXPECT_EQ(finishes[1].reason.category, c.category);
    EXPECT_TRUE(m_log.Contains(google::GLOG_ERROR, "No file was opened to write"));
    m_server.ReleaseStalls();
}

// If the server ends the reply, the finish repeats the lost connection as its reason, since that
// is what closed the file, and the bytes are not on disk although the server sent them all. A
// cancel in the same state is still reported as a cancel.
INSTANTIATE_TEST_SUITE_P(
    Ends, DownloaderQtDroppedEndTest,
    testing::Values(DroppedEndCase{"ServerEnds", false, ResultCode::NetworkFailure,
                                   DownloadReason::Category::Disconnected},
                    DroppedEndCase{"Cancelled", true, ResultCode::Cancelled, DownloadReason::Category::Cancelled}),
    [](const testing::TestParamInfo<DroppedEndCase>& info) { return std::string(info.param.name); });

// --- A real server ----------------------------------------------------------------------------

// nginx's own Last-Modified, 304 and large bodies (sendfile), which a scripted server only imitates.
class DownloaderQtNginxTest : public DownloaderQtTest {
protected:
    // The shared setup runs first, so the downloader, TMPDIR and the checker are in place before
    // nginx is asked for.
    void SetUp() override
    {
        DownloaderQtTest::SetUp();
        BRENVIK_REQUIRE_NGINX();
        ASSERT_TRUE(m_root.isValid());
    }

    // A file of `size` bytes with the modification time `mtime`.
    QByteArray Serve(const QString& name, int size, std::time_t mtime)
    {
        const QByteArray body = Body(size);
        QFile file(m_root.path() + "/" + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(body), body.size());
        // Closed before the time is set, because writing out buffered data afterwards would give
        // the file the current time again.
        file.close();
        // utimes takes the access time first and the modification time second. Whole seconds are
        // enough, since HTTP dates carry no fractions.
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(::utimes(QFile::encodeName(file.fileName()).constData(), times), 0);
        return body;
    }

    void StartNginx()
    {
        m_nginx = std::make_unique<Brenvik::Test::NginxServer>(m_root.path());
        ASSERT_TRUE(m_nginx->IsRunning()) << m_nginx->ErrorLog().toStdString();
    }

    // Does what Start does, but against nginx, and also waits for the finish. It expects exactly
    // one in total, so a test that calls it in a loop clears the reports first.
    void Get(const QString& path, const QString& cachedFile = {}, std::time_t cachedTime = 0)
    {
        m_url = m_nginx->Url(path);
        m_downloader->Download(m_url, "test-agent", cachedFile, cachedTime);
        ASSERT_TRUE(WaitForFinishes(1)) << "a finish from nginx";
        Brenvik::Test::DrainEvents(20);
        ASSERT_EQ(m_observer.Finishes().size(), 1u);
    }

    QTemporaryDir m_root;
    // Declared after m_root and therefore destroyed before it, so the server is gone when the
    // directory it serves from is removed.
    std::unique_ptr<Brenvik::Test::NginxServer> m_nginx;
};

// A file dated 1970 is common for reproducible builds; nginx would answer a 1970 question with 304.
TEST_F(DownloaderQtNginxTest, LastModifiedBecomesTheResultTime)
{
    const QByteArray body = Serve("file.bin", 300000, 1445412480);
    const QByteArray epochBody = Serve("epoch.bin", 1000, 0);
    StartNginx();
    // The second file's time is a true 0, which must not be mistaken for a missing date: that one
    // would come back as kNoMtime.
    for (const auto& [path, expected, mtime] :
         {std::tuple{"/file.bin", body, 1445412480LL}, std::tuple{"/epoch.bin", epochBody, 0LL}}) {
        SCOPED_TRACE(path);
        m_observer.reports.clear();
        m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
        Get(path);

        const Report finish = m_observer.Finishes()[0];
        EXPECT_EQ(finish.result.code, 0);
        EXPECT_EQ(finish.result.mtime, mtime);
        EXPECT_TRUE(ReadFile(finish.result.filename) == expected);
    }
}

TEST_F(DownloaderQtNginxTest, NotModifiedAnswers)
{
    const QByteArray body = Serve("file.bin", 1000, 1445412480);
    StartNginx();
    // The date sent equals the file's own, so nginx answers 304 in both rounds. The cached name
    // alone decides whether that answer is accepted or the file is fetched again.
    for (const bool sameName : {true, false}) {
        SCOPED_TRACE(sameName);
        m_observer.reports.clear();
        m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
        const QString cached = sameName ? "/cache/file.bin" : "/cache/7c1e.entry";
        Get("/file.bin", cached, 1445412480);

        const Report finish = m_observer.Finishes()[0];
        if (sameName) {
            EXPECT_EQ(finish.result.code, 1);
            EXPECT_EQ(finish.result.filename, cached);
        } else {
            EXPECT_EQ(finish.result.code, 0);
            EXPECT_EQ(finish.result.mtime, 1445412480);
            EXPECT_TRUE(ReadFile(finish.result.filename) == body);
        }
    }
}

TEST_F(DownloaderQtNginxTest, LargeFileArrivesWhole)
{
    const int size = 96 * 1024 * 1024 + 5;
    // Only the hash is kept: the body Serve returns is freed at the end of this statement, so 96
    // MiB do not stay in memory during the transfer.
    const QByteArray sha = QCryptographicHash::hash(Serve("large.bin", size, 1445412480), QCryptographicHash::Sha256);
    StartNginx();
    Get("/large.bin");

    const Report finish = m_observer.Finishes()[0];
    EXPECT_EQ(finish.result.code, 0);
    QFile file(finish.result.filename);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the file piece by piece from the device, so the result does not have to be loaded as a
    // whole to be compared.
    ASSERT_TRUE(hash.addData(&file));
    EXPECT_EQ(file.size(), size);
    EXPECT_EQ(hash.result().toHex().toStdString(), sha.toHex().toStdString());
}

// --- Secrets ---------------------------------------------------------------------------------

TEST_F(DownloaderQtTest, PasswordsNeverReachLogsOrThreadNames)
{
    m_server.On("/ok.bin", HttpResponse::Ok("x"));
    // No route exists for this path, so the answer is a 404 and the failure message, which quotes
    // the URL, is put to the test.
    QUrl url(m_server.Url("/missing.txt"));
    url.setUserName("user");
    url.setPassword("s3cret");
    // The user name stays and the password alone is removed, which is the form expected in thread
    // names and log lines.
    QUrl clean = url.adjusted(QUrl::RemovePassword);

    m_url = url;
    m_downloader->Download(url, "agent", {}, 0);
    // The thread is named during Download, so the name can be checked before the transfer has got
    // anywhere.
    EXPECT_EQ(DownloaderQtTestPeer::WriterThreadName(*m_downloader).toStdString(),
              "FileWriterQt thread " + clean.toString().toStdString());
    ASSERT_TRUE(WaitForFinishes(1));
    EXPECT_EQ(m_observer.Finishes()[0].result.code, 3);
    // The URL occurs twice in this line, once from the downloader and once inside Qt's own error
    // text, and neither may carry the password.
    EXPECT_TRUE(m_log.Contains(google::GLOG_INFO, "Failed to Download " + clean.toString().toStdString() +
                                                      " : connection failed with code: Error transferring " +
                                                      clean.toString().toStdString() + " - server replied: Not Found"));

    url.setPath("/ok.bin");
    m_downloader = std::make_unique<DownloaderQt>(&m_observer, m_checker, nullptr);
    m_downloader->Download(url, "agent", {}, 0);
    // The reports are not cleared between the two downloads, so the second finish is awaited and
    // both are examined below.
    ASSERT_TRUE(WaitForFinishes(2));
    EXPECT_TRUE(m_log.Contains(google::GLOG_INFO, "Successfully finished downloading from " +
                                                      url.adjusted(QUrl::RemovePassword).toString().toStdString()));
    // The exact lines above cover known messages. This looks through all captured lines, so a new
    // log statement that prints the full URL fails too.
    for (const std::string& line : m_log.Texts())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    for (const Report& r : m_observer.Finishes())
        EXPECT_FALSE(r.reason.message.contains("s3cret")) << r.reason.message.toStdString();
}

} // namespace
} // namespace Brenvik::Util
