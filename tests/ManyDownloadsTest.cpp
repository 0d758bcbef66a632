// Hundreds of downloads at once through one manager: the threads they cost, and tearing them down
// while they run.
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/TransferEnvironment.h"
#include "DownloadManager/TransferSettings.h"
#include "host/TemporaryDir.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/TestTransport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>

namespace {

using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;

// Threads of this process by the name Qt gave them, cut to the kernel's 15 characters.
QMap<QString, int> ThreadsByName()
{
    QMap<QString, int> names;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly))
            ++names[QString::fromUtf8(comm.readAll()).trimmed()];
    }
    return names;
}

int ThreadsNamedLike(const QString& prefix)
{
    int count = 0;
    const QMap<QString, int> names = ThreadsByName();
    for (auto it = names.begin(); it != names.end(); ++it)
        count += it.key().startsWith(prefix) ? it.value() : 0;
    return count;
}

HttpResponse Held()
{
    HttpResponse response = HttpResponse::Ok(std::string(64 * 1024, 'x'));
    response.end = HttpResponse::End::Stall;
    response.endAfterBytes = 1000;
    response.resumeOnRelease = true;
    return response;
}

class ManyDownloadsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        m_manager =
            std::make_unique<DownloadManager>(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                              std::make_shared<Brenvik::Test::FixedCustomizationManager>("Many/1.0"));
        QObject::connect(m_manager.get(), &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString&) { m_completions[url] << code; });
        m_server.On("/held", Held());
    }
    void TearDown() override
    {
        m_manager.reset();
        m_server.ReleaseStalls();
        qputenv("TMPDIR", m_oldTmpDir);
    }

    void StartHeld(int count)
    {
        for (int i = 0; i < count; ++i)
            m_manager->Download(QUrl(m_server.Url("/held?n=" + std::to_string(i))));
    }

    Brenvik::Util::TemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server; // outlives the manager, so no connection ends before the manager goes
    std::unique_ptr<DownloadManager> m_manager;
    QMap<QUrl, QList<int>> m_completions;
};

TEST_F(ManyDownloadsTest, NetworkThreadsGrowWithDownloadsOverSix)
{
    // Qt runs each network access manager's HTTP work on a thread of its own, named after it.
    const QString httpThread = QStringLiteral("QNetworkAccess");
    const int before = ThreadsNamedLike(httpThread);
    constexpr int kDownloads = 200;
    StartHeld(kDownloads);
    // Every download holds a connection of its own at once: none waits behind a held one.
    ASSERT_TRUE(m_server.WaitForHeld(kDownloads, std::chrono::seconds(60)));
    const int managers = ThreadsNamedLike(httpThread) - before;
    const QMap<QString, int> names = ThreadsByName();
    for (auto it = names.begin(); it != names.end(); ++it)
        std::cout << "  threads named \"" << it.key().toStdString() << "\": " << it.value() << "\n";
    // Each thread that runs downloads (the manager's, or each transfer thread) leases its own
    // managers, and fills one before it makes the next: one of them at most is not full.
    const Brenvik::Util::TransferSettings settings = m_manager->GetTransferEnvironment()->Settings();
    const int runningThreads = std::max(1, settings.transferThreads);
    EXPECT_LE(managers, kDownloads / settings.downloadsPerNetworkManager + runningThreads)
        << "one HTTP thread per six downloads at most, on each of " << runningThreads << " threads";
    EXPECT_GE(managers, (kDownloads + settings.downloadsPerNetworkManager - 1) / settings.downloadsPerNetworkManager)
        << "a manager serves six downloads at most";
    EXPECT_TRUE(m_completions.isEmpty());

    m_server.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return m_completions.size() == kDownloads; }, 60000));
    for (auto it = m_completions.begin(); it != m_completions.end(); ++it)
        EXPECT_EQ(it.value(), QList<int>{0}) << it.key().toString().toStdString();
    // Without a cache the manager keeps its ended tasks, files and downloaders, until the host
    // lets them go; the network managers, their threads and connections go with the downloads,
    // but for the few kept idle for the next ones, which go with the manager; transfer threads
    // divide them among themselves.
    const int idleKept = settings.idleNetworkManagers;
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamedLike(httpThread) <= before + idleKept; }))
        << ThreadsNamedLike(httpThread) << " HTTP threads left of " << managers << " with every download ended";
    m_manager.reset();
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamedLike(httpThread) == before; }))
        << ThreadsNamedLike(httpThread) - before << " HTTP threads left once the manager is gone";
}

TEST_F(ManyDownloadsTest, DestroyingTheManagerWhileFiftyRunReportsNothingAndLeavesNoDirectory)
{
    StartHeld(50);
    ASSERT_TRUE(m_server.WaitForHeld(50, std::chrono::seconds(60)));
    m_manager.reset();
    Brenvik::Test::DrainEvents();
    EXPECT_TRUE(m_completions.isEmpty());
    EXPECT_TRUE(QDir(m_tmp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

// --- What downloads sharing a manager must not share ---------------------------------------------

// A site with a login and a session: /private wants Basic credentials, /session sets a cookie.
// The second download of each row follows the first on the same host, through the same pool, or
// runs beside it.
struct LeakCase {
    const char* name;
    const char* firstPath;
    const char* firstUserInfo;
    int firstFinish;
    const char* secondPath;
    const char* header; // that the second request must not carry
    int secondFinish;   // the second download's finish code
    // The second starts while the first one holds its answer, instead of after its end.
    bool atOnce = false;
};

// Both factories, leasing from the manager's environment.
enum class Factory { Default, Resumable };

// And the transfer threads the downloads run on: none (the manager's thread), or two.
class ManyDownloadsLeakTest : public ManyDownloadsTest,
                              public testing::WithParamInterface<std::tuple<LeakCase, Factory, int>> {
protected:
    void SetUp() override
    {
        ManyDownloadsTest::SetUp();
        Brenvik::Util::TransferSettings settings;
        settings.transferThreads = std::get<int>(GetParam());
        m_manager->SetTransferEnvironment(std::make_shared<Brenvik::Util::TransferEnvironment>(settings));
        if (std::get<Factory>(GetParam()) == Factory::Resumable) {
            Brenvik::Util::ResumableDownloaderOptions options;
            options.retries = 0;
            options.transport = Brenvik::Test::TestTransport();
            m_manager->SetCustomCreateDownloader(
                [options, environment = m_manager->GetTransferEnvironment()](auto* observer, const auto& checker) {
                    return Brenvik::Util::CreateResumableDownloader(observer, checker, options, environment);
                });
        }
    }
};

TEST_P(ManyDownloadsLeakTest, ALaterDownloadGetsNoneOfAnEarlierOnesCredentialsOrCookies)
{
    const LeakCase& row = std::get<LeakCase>(GetParam());
    m_server.On("/private", [](const Brenvik::Test::HttpRequest& request) {
        if (request.Header("Authorization") == "Basic dXNlcjpzZWNyZXQ=") // user:secret
            return request.target.find("hold") != std::string::npos ? Held() : HttpResponse::Ok("private\n");
        HttpResponse challenge = HttpResponse::Status(401, "log in\n");
        challenge.headers = {{"WWW-Authenticate", "Basic realm=\"site\""}};
        return challenge;
    });
    m_server.On("/session", HttpResponse::Ok("hello\n", {{"Set-Cookie", "session=s3cr3t; Path=/"}}));
    m_server.On("/public", HttpResponse::Ok("public\n"));
    // A server may name a login in its redirection; the shared manager would keep it for others.
    QUrl withLogin(m_server.Url("/private?n=1"));
    withLogin.setUserInfo("user:secret");
    m_server.On("/lend", HttpResponse::Redirect(302, withLogin.toString().toStdString()));

    QUrl first(m_server.Url(row.firstPath));
    first.setUserInfo(QString::fromUtf8(row.firstUserInfo));
    const QUrl second(m_server.Url(row.secondPath));
    m_manager->Download(first);
    if (row.atOnce) {
        // Turning the event loop: a transport on this thread sends nothing while it is blocked.
        ASSERT_TRUE(WaitFor([&] { return m_server.WaitForHeld(1, std::chrono::milliseconds(0)); }))
            << "the first download logged in and holds its answer";
        m_manager->Download(second);
        ASSERT_TRUE(WaitFor([&] { return m_completions.contains(second); }));
        EXPECT_FALSE(m_completions.contains(first));
        m_server.ReleaseStalls();
        ASSERT_TRUE(WaitFor([&] { return m_completions.contains(first); }));
    } else {
        ASSERT_TRUE(WaitFor([&] { return m_completions.contains(first); }));
        m_manager->Download(second);
        ASSERT_TRUE(WaitFor([&] { return m_completions.contains(second); }));
    }
    EXPECT_EQ(m_completions[first], QList<int>{row.firstFinish});
    EXPECT_EQ(m_completions[second], QList<int>{row.secondFinish});
    const auto requests = m_server.Requests(second.path().toStdString());
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        if (request.target.find("n=2") != std::string::npos) {
            EXPECT_FALSE(request.HasHeader(row.header)) << request.Header(row.header);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shared, ManyDownloadsLeakTest,
    testing::Combine(
        testing::Values(LeakCase{"Credentials", "/private?n=1", "user:secret", 0, "/private?n=2", "Authorization", 2},
                        LeakCase{"Cookie", "/session?n=1", "", 0, "/public?n=2", "Cookie", 0},
                        // The server's login serves its own download, and no later one.
                        LeakCase{"RedirectWithLogin", "/lend?n=1", "", 0, "/private?n=2", "Authorization", 2},
                        LeakCase{"CredentialsAtOnce", "/private?n=1&hold", "user:secret", 0, "/private?n=2",
                                 "Authorization", 2, true}),
        testing::Values(Factory::Default, Factory::Resumable), testing::Values(0, 2)),
    [](const auto& info) {
        return std::string(std::get<LeakCase>(info.param).name) +
               (std::get<Factory>(info.param) == Factory::Default ? "Default" : "Resumable") +
               (std::get<int>(info.param) > 0 ? "OnTransferThreads" : "OnTheManagersThread");
    });

// --- Under the usual desktop limit of open files ------------------------------------------------

// The limit is lowered only in a child that runs the test below; every fd of the server stays in
// this process, so the child's descriptors are the downloads' own.
constexpr rlim_t kOpenFileLimit = 1024;
constexpr int kLimitedDownloads = 300;
const char* const kChildBaseUrl = "BRENVIK_MANY_DOWNLOADS_BASE_URL";

// Runs in the child between fork and exec.
void LowerOpenFileLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, kOpenFileLimit);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Qt 6 replaced the virtual child setup with a modifier callback.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
class LimitedProcess : public QProcess {
public:
    LimitedProcess()
    {
        setChildProcessModifier([] { LowerOpenFileLimit(); });
    }
};
#else
class LimitedProcess : public QProcess {
protected:
    void setupChildProcess() override { LowerOpenFileLimit(); }
};
#endif

TEST(ManyDownloadsUnderFileLimitTest, ThreeHundredDownloadsEachReportOnceWithoutAbort)
{
    TestHttpServer server;
    server.On("/small", HttpResponse::Ok(std::string(16 * 1024, 'y')));
    LimitedProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildBaseUrl, server.Url("/small"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ManyDownloadsLimitedChildTest.*", "--gtest_also_run_disabled_tests"});
    ASSERT_TRUE(child.waitForStarted());
    ASSERT_TRUE(child.waitForFinished(240000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_GE(server.RequestCount(), 1u);
    for (const QString& line : output.split('\n'))
        if (line.contains("finish code"))
            std::cout << line.toStdString() << "\n";
}

// Only run as the child of the test above, which lowers its limit; disabled on its own.
TEST(ManyDownloadsLimitedChildTest, DISABLED_RunsUnderTheLoweredLimit)
{
    const QByteArray base = qgetenv(kChildBaseUrl);
    if (base.isEmpty())
        GTEST_SKIP() << "run by ManyDownloadsUnderFileLimitTest";
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_LE(limit.rlim_cur, kOpenFileLimit);

    Brenvik::Util::TemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    QMap<QUrl, QList<int>> completions;
    {
        DownloadManager manager(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                std::make_shared<Brenvik::Test::FixedCustomizationManager>("Many/1.0"));
        QObject::connect(&manager, &DownloadManager::DownloadComplete,
                         [&](int code, const QUrl& url, const QString&) { completions[url] << code; });
        for (int i = 0; i < kLimitedDownloads; ++i)
            manager.Download(QUrl(QString::fromUtf8(base) + "?n=" + QString::number(i)));
        ASSERT_TRUE(WaitFor([&] { return completions.size() == kLimitedDownloads; }, 120000))
            << completions.size() << " of " << kLimitedDownloads << " reported";
        Brenvik::Test::DrainEvents();
    }
    QMap<int, int> byCode;
    for (auto it = completions.begin(); it != completions.end(); ++it) {
        EXPECT_EQ(it.value().size(), 1) << it.key().toString().toStdString();
        ++byCode[it.value().value(0)];
    }
    for (auto it = byCode.begin(); it != byCode.end(); ++it)
        std::cout << "  finish code " << it.key() << ": " << it.value() << " downloads\n";
    // The limit leaves room for all of them; a failure here is a descriptor the downloads lost.
    EXPECT_EQ(byCode.value(0), kLimitedDownloads);
}

} // namespace
