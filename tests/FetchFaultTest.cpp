// What a user of brenvik-fetch gets when the server, the network or the disk misbehaves: an exit
// status and a JSON line that say so and nothing half-written in the output directory, or a
// complete, byte-identical file. The program runs as a child process against the loopback server.
#include "tests/support/FaultCase.h"
#include "tests/support/FetchSandbox.h"
#include "tests/support/FileNames.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifndef BRENVIK_FETCH_PATH
#error "BRENVIK_FETCH_PATH must name the built brenvik-fetch"
#endif

namespace {

using namespace std::chrono_literals;
using Brenvik::Test::FaultCase;
using Brenvik::Test::FetchRun;
using Brenvik::Test::FetchSandbox;
using Brenvik::Test::FilesBelow;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::IsLegalFileName;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::Pattern;
using Brenvik::Test::TestHttpServer;

constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

std::string Str(const QByteArray& bytes)
{
    return bytes.toStdString();
}

// FilesBelow but for the bytes that wait, hidden, for a later run to continue them.
QStringList PlacedBelow(const QString& dir)
{
    const QString waiting = QDir(dir).absoluteFilePath(QStringLiteral(".brenvik-fetch-partial")) + QLatin1Char('/');
    QStringList placed;
    for (const QString& file : FilesBelow(dir)) {
        if (!file.startsWith(waiting))
            placed << file;
    }
    return placed;
}

// A fault on the network side must be reported as one of the network side's kinds: a failure, and
// not the disk's.
::testing::AssertionResult IsNetworkSideFailure(const QJsonObject& line)
{
    const QString status = line["status"].toString();
    static const QStringList kNetworkSide = {"network-error", "http-error", "auth-error", "tls-error",
                                             "redirect-error"};
    if (kNetworkSide.contains(status))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status \"" << status.toStdString() << "\" for "
                                         << line["url"].toString().toStdString();
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A child whose files may grow to `limit` bytes at most; SIGXFSZ is ignored, so a write past the
// limit fails with EFBIG, which is what a full disk looks like to the program.
// Runs in the child between fork and exec.
void LimitFileSize(rlim_t limit)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit l{};
    getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &l);
}

// Qt 6 replaced the virtual child setup with a modifier callback.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
class SizeLimitedProcess : public QProcess {
public:
    rlim_t limit = RLIM_INFINITY;

    SizeLimitedProcess()
    {
        setChildProcessModifier([this] { LimitFileSize(limit); });
    }
};
#else
class SizeLimitedProcess : public QProcess {
public:
    rlim_t limit = RLIM_INFINITY;

protected:
    void setupChildProcess() override { LimitFileSize(limit); }
};
#endif

// Only the output directory is made; the program's own temporary directory is left as inherited.
FetchSandbox::Options Sandbox()
{
    FetchSandbox::Options options;
    options.dirs = QStringList{"out"};
    options.cacheHome = "xdg-cache";
    options.setTmpDir = false;
    options.runInHome = false;
    return options;
}

struct RunResult {
    int exitCode = -1;
    bool crashed = false;
    std::vector<QJsonObject> lines; // one per URL, in the order they ended
    QString stdErr;
};

// Runs brenvik-fetch with a private cache location and output directory beneath one temporary
// directory, so that every file the program writes can be found and counted.
class FetchFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sandbox.Create());
        m_out = m_sandbox.Out();
        m_cache = m_sandbox.Path("cache");
    }

    RunResult Run(const QStringList& arguments, rlim_t fileSizeLimit = RLIM_INFINITY)
    {
        SizeLimitedProcess process;
        process.limit = fileSizeLimit;
        RunResult result;
        if (!m_sandbox.Start(process, QStringList{"--json", "--quiet", "-P", m_out} + arguments)) {
            ADD_FAILURE() << "brenvik-fetch did not start: " << process.errorString().toStdString();
            return result;
        }
        const FetchRun run = FetchSandbox::Collect(process, 60000);
        if (!run.finished)
            ADD_FAILURE() << "brenvik-fetch did not finish within a minute";
        result.crashed = process.exitStatus() == QProcess::CrashExit;
        result.exitCode = process.exitCode();
        result.stdErr = QString::fromUtf8(run.err);
        result.lines = run.json;
        for (const QByteArray& line : run.otherLines)
            ADD_FAILURE() << "not a JSON object on standard output: " << line.toStdString();
        EXPECT_FALSE(result.crashed) << result.stdErr.toStdString();
        return result;
    }

    FetchSandbox m_sandbox{BRENVIK_FETCH_PATH, Sandbox()};
    QString m_out;
    QString m_cache;
    TestHttpServer m_server;
};

// ---- the shared fault table --------------------------------------------------------------------

// The exit status the program documents for one failed line (when every failure is of its kind).
int ExitStatusFor(const QJsonObject& line)
{
    const QString category = line["error"].toObject()["category"].toString();
    const int status = line["httpStatus"].toInt();
    if (category == "http-status")
        return status == 401 || status == 407 ? 6 : 8;
    if (category == "file-error")
        return 3;
    if (category == "tls")
        return 5;
    if (category == "redirect-refused")
        return 7;
    return 4;
}

// One row of the fault table through the built program, one run per row. The cache and the secret
// live outside the program's temporary tree, so every file in it is one the program wrote.
class FetchFaultTableTest : public FetchFaultTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        FetchFaultTest::SetUp();
        ASSERT_TRUE(m_cacheRoot.isValid() && m_secretDir.isValid());
        m_secret = m_secretDir.filePath("secret.txt");
        QFile secret(m_secret);
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly) && secret.write("local secret") == 12);
    }

    RunResult Fetch(const QString& url, rlim_t fileSizeLimit = RLIM_INFINITY)
    {
        return Run({"--cache-dir", m_cacheRoot.path(), url}, fileSizeLimit);
    }

    QTemporaryDir m_cacheRoot;
    QTemporaryDir m_secretDir;
    QString m_secret;
};

TEST_P(FetchFaultTableTest, EndsAsTheRowSays)
{
    const FaultCase& c = GetParam();
    // As the program names it on its line.
    const QString url = QUrl(m_server.Url(c.path)).toString(QUrl::FullyEncoded);
    if (c.cached) {
        // An earlier run leaves the copy in the cache.
        m_server.On(c.path,
                    HttpResponse::Ok(c.cached->contents.toStdString(), {{"Last-Modified", c.cached->lastModified}}));
        const RunResult earlier = Fetch(url);
        ASSERT_EQ(earlier.exitCode, 0) << earlier.stdErr.toStdString();
        ASSERT_TRUE(QDir(m_out).removeRecursively() && QDir().mkpath(m_out));
    }
    c.serve(m_server, m_secret);

    const RunResult run = Fetch(url, c.fileSizeLimit > 0 ? rlim_t(c.fileSizeLimit) : RLIM_INFINITY);

    ASSERT_EQ(run.lines.size(), 1u) << run.stdErr.toStdString();
    const QJsonObject& line = run.lines[0];
    EXPECT_EQ(line["url"].toString(), url);
    switch (c.outcome) {
    case FaultCase::Outcome::File: {
        EXPECT_EQ(run.exitCode, 0) << run.stdErr.toStdString();
        ASSERT_EQ(line["status"].toString().toStdString(), "ok") << run.stdErr.toStdString();
        const QFileInfo file(line["file"].toString());
        EXPECT_EQ(file.absolutePath(), QFileInfo(m_out).absoluteFilePath());
        EXPECT_TRUE(IsLegalFileName(file.fileName()));
        if (!c.fileName.isEmpty()) {
            EXPECT_EQ(file.fileName(), c.fileName);
        }
        EXPECT_TRUE(ReadFile(file.absoluteFilePath()) == c.body) << "the file must hold exactly the bytes sent";
        EXPECT_EQ(FilesBelow(m_sandbox.Root()), QStringList{file.absoluteFilePath()})
            << "files outside the output directory, or unreported ones";
        break;
    }
    case FaultCase::Outcome::NetworkFailure:
        EXPECT_TRUE(IsNetworkSideFailure(line));
        EXPECT_EQ(run.exitCode, ExitStatusFor(line)) << run.stdErr.toStdString();
        EXPECT_NE(run.exitCode, 3) << "a network failure, not a file error";
        EXPECT_TRUE(line["file"].isNull());
        EXPECT_EQ(PlacedBelow(m_out), QStringList{});
        break;
    case FaultCase::Outcome::FileFailure: {
        EXPECT_EQ(run.exitCode, 3);
        EXPECT_EQ(line["status"].toString().toStdString(), "file-error");
        EXPECT_EQ(line["error"].toObject()["category"].toString().toStdString(), "file-error");
        const QString why = line["error"].toObject()["message"].toString();
        EXPECT_TRUE(run.stdErr.contains(url + ": " + why)) << run.stdErr.toStdString();
        EXPECT_TRUE(line["file"].isNull());
        EXPECT_EQ(PlacedBelow(m_out), QStringList{});
        break;
    }
    }

    if (c.cached) {
        // The server now honours If-Modified-Since: the cache must still hold the old copy and its time.
        m_server.On(c.path, [&](const HttpRequest& request) {
            return request.Header("If-Modified-Since") == c.cached->lastModified
                       ? HttpResponse::Status(304)
                       : HttpResponse::Status(500, "not asked as cached");
        });
        const RunResult after = Fetch(url);
        ASSERT_EQ(after.lines.size(), 1u) << after.stdErr.toStdString();
        EXPECT_EQ(after.lines[0]["status"].toString().toStdString(), "ok");
        EXPECT_TRUE(after.lines[0]["fromCache"].toBool());
        EXPECT_TRUE(ReadFile(after.lines[0]["file"].toString()) == c.cached->contents);
    }
}

std::vector<FaultCase> Rows(bool redirectedFiles)
{
    std::vector<FaultCase> rows;
    for (const FaultCase& c : Brenvik::Test::FaultCases()) {
        if ((c.outcome == FaultCase::Outcome::File && c.redirected) == redirectedFiles)
            rows.push_back(c);
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Faults, FetchFaultTableTest, ::testing::ValuesIn(Rows(false)),
                         [](const auto& info) { return Brenvik::Test::ParamName(info.param); });
// Redirected files run on their own as well: on busy cores Qt may send the first request twice and
// keep the redirection's Content-Length on the reply, which must not make the whole file a failure.
INSTANTIATE_TEST_SUITE_P(RedirectedFiles, FetchFaultTableTest, ::testing::ValuesIn(Rows(true)),
                         [](const auto& info) { return Brenvik::Test::ParamName(info.param); });
INSTANTIATE_TEST_SUITE_P(DISABLED_QtResendFault, FetchFaultTableTest,
                         ::testing::ValuesIn(Brenvik::Test::QtResendFaultCases()),
                         [](const auto& info) { return Brenvik::Test::ParamName(info.param); });

// ---- many downloads, random faults -------------------------------------------------------------

enum class Fault {
    None,
    Chunked,
    SlowPieces,
    Redirect,
    NotFound,
    ServerError,
    Stall,
    NoResponse,
    RedirectLoop,
    Reset,
    Close,
    ChunkedCut,
    kCount
};

bool Succeeds(Fault f)
{
    return f == Fault::None || f == Fault::Chunked || f == Fault::SlowPieces || f == Fault::Redirect;
}

class FetchMixTest : public FetchFaultTest {
protected:
    void RunMix(bool withChunkedCuts);
};

TEST_F(FetchMixTest, TwoHundredDownloadsWithRandomFaultsEachEndOnceAndOkMeansIdentical)
{
    RunMix(false);
}

// Known Qt 5.15 fault: when the answer is already there as the request is written, Qt's HTTP channel
// stays in its waiting state, takes the server's close or reset after the cut for an early close of
// an idle connection, finishes the reply without an error, and re-sends the request (so the server
// sees it twice; the second answer is never read). Bodies with a Content-Length are caught by
// counting; a chunked body cut short shows no sign through Qt's API. Run with
// --gtest_also_run_disabled_tests: most runs show a truncated file as "ok".
TEST_F(FetchMixTest, DISABLED_TwoHundredDownloadsWithRandomFaultsAndChunkedCuts)
{
    RunMix(true);
}

void FetchMixTest::RunMix(bool withChunkedCuts)
{
    unsigned seed = std::random_device{}();
    if (qEnvironmentVariableIsSet("BRENVIK_FAULT_SEED"))
        seed = qEnvironmentVariableIntValue("BRENVIK_FAULT_SEED");
    std::cout << "fault seed " << seed << " (set BRENVIK_FAULT_SEED to repeat)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("fault seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::map<QString, std::pair<Fault, QByteArray>> expected; // by URL
    QStringList urls;
    for (int i = 0; i < 200; ++i) {
        const unsigned kinds = static_cast<unsigned>(withChunkedCuts ? Fault::kCount : Fault::ChunkedCut);
        const auto fault = static_cast<Fault>(random() % kinds);
        const QByteArray body = Pattern(1024 + static_cast<int>(random() % (95 * 1024)), static_cast<unsigned>(i));
        const std::string path = "/mix/" + std::to_string(i) + ".bin";
        HttpResponse response = HttpResponse::Ok(Str(body), {{"Last-Modified", kLastModified}});
        const std::size_t half = static_cast<std::size_t>(body.size()) / 2;
        switch (fault) {
        case Fault::None: break;
        case Fault::Chunked:
            response.chunked = true;
            response.pieceSize = 4096;
            break;
        case Fault::SlowPieces:
            response.pieceSize = 8192;
            response.pieceDelay = 2ms;
            break;
        case Fault::Redirect:
            m_server.On("/moved/" + std::to_string(i) + ".bin", response);
            response = HttpResponse::Redirect(302, "/moved/" + std::to_string(i) + ".bin");
            break;
        case Fault::NotFound: response = HttpResponse::Status(404, "gone"); break;
        case Fault::ServerError: response = HttpResponse::Status(500, "broken"); break;
        case Fault::Reset:
            response.end = HttpResponse::End::Reset;
            response.endAfterBytes = half;
            break;
        case Fault::Close:
            response.end = HttpResponse::End::Close;
            response.endAfterBytes = half;
            break;
        case Fault::ChunkedCut:
            response.chunked = true;
            response.pieceSize = 4096;
            response.end = HttpResponse::End::Close;
            response.endAfterBytes = half;
            break;
        case Fault::Stall:
            response.end = HttpResponse::End::Stall;
            response.endAfterBytes = half;
            break;
        case Fault::NoResponse: response.end = HttpResponse::End::NoResponse; break;
        case Fault::RedirectLoop: response = HttpResponse::Redirect(302, path); break;
        case Fault::kCount: break;
        }
        m_server.On(path, response);
        urls << m_server.Url(path);
        expected[urls.back()] = {fault, body};
    }

    // A short stall timeout ends the silent ones; the program must still report each exactly once.
    const RunResult run = Run(QStringList{"--no-cache", "--stall-timeout", "2"} + urls);
    m_server.ReleaseStalls();

    bool anyFailed = false;
    for (const auto& e : expected)
        anyFailed |= !Succeeds(e.second.first);
    // The documented table: one status when every failure is of one kind, 1 for several kinds.
    std::set<int> kinds;
    for (const QJsonObject& line : run.lines) {
        if (!line["error"].isNull())
            kinds.insert(ExitStatusFor(line));
    }
    EXPECT_EQ(run.exitCode, !anyFailed ? 0 : kinds.size() == 1 ? *kinds.begin() : 1);
    std::map<QString, int> seen;
    QStringList okFiles;
    for (const QJsonObject& line : run.lines) {
        const QString url = line["url"].toString();
        ++seen[url];
        const auto e = expected.find(url);
        ASSERT_NE(e, expected.end()) << "a result for a URL never asked for: " << url.toStdString();
        const Fault fault = e->second.first;
        const QString status = line["status"].toString();
        if (Succeeds(fault)) {
            EXPECT_EQ(status.toStdString(), "ok") << url.toStdString() << " fault " << static_cast<int>(fault);
        } else {
            EXPECT_TRUE(IsNetworkSideFailure(line)) << "fault " << static_cast<int>(fault);
        }
        if (status == "ok") {
            const QString file = QFileInfo(line["file"].toString()).absoluteFilePath();
            EXPECT_TRUE(ReadFile(file) == e->second.second) << url.toStdString() << " differs from the source";
            okFiles << file;
        } else {
            EXPECT_TRUE(line["file"].isNull()) << url.toStdString();
        }
    }
    for (const QString& url : urls)
        EXPECT_EQ(seen[url], 1) << url.toStdString();
    okFiles.sort();
    EXPECT_EQ(PlacedBelow(m_out), okFiles) << "the output directory holds exactly the files reported ok";
}

} // namespace
