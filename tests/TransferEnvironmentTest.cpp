// What the downloads of one environment share, and what its settings change: connections kept
// for the next downloads, between managers that share it, and none with a downloader of its own.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/Environment/TransferThread.h"
#include "DownloadManager/Environment/TransferThreadSet.h"
#include "DownloadManager/TransferEnvironment.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using Brenvik::Test::Body;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;
using Brenvik::Util::TransferEnvironment;
using Brenvik::Util::TransferSettings;

constexpr int kDownloads = 30;

enum class Factory { ManagersOwn, ResumableWithEnvironment, WithoutEnvironment };

struct ReuseCase {
    const char* name;
    TransferSettings settings;
    Factory factory;
    int maxConnections; // for kDownloads downloads one after another
    int minConnections;
};

TransferSettings NoneKept(int transferThreads = TransferSettings().transferThreads)
{
    TransferSettings settings;
    settings.idleNetworkManagers = 0;
    settings.idleNetworkManagerLingerMs = 0;
    settings.transferThreads = transferThreads;
    return settings;
}

TransferSettings OnThreads(int transferThreads)
{
    TransferSettings settings;
    settings.transferThreads = transferThreads;
    return settings;
}

class TransferEnvironmentTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        for (int i = 0; i < kDownloads; ++i)
            m_server.On("/s/" + std::to_string(i) + ".bin", HttpResponse::Ok(Body(16384 + i).toStdString()));
    }
    void TearDown() override { qputenv("TMPDIR", m_oldTmpDir); }

    static std::unique_ptr<DownloadManager> MakeManager()
    {
        return std::make_unique<DownloadManager>(
            std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
            std::make_shared<Brenvik::Test::FixedCustomizationManager>("Share/1.0"));
    }

    // Downloads /s/<first>.bin .. /s/<last - 1>.bin one after another; each ends its task before
    // the next starts, as a program with a limit on parallel downloads runs them.
    void InSequence(DownloadManager& manager, int first, int last)
    {
        for (int i = first; i < last; ++i) {
            const QUrl url(m_server.Url("/s/" + std::to_string(i) + ".bin"));
            int code = -1;
            const QMetaObject::Connection done = QObject::connect(
                &manager, &DownloadManager::DownloadComplete,
                [&](int finishCode, const QUrl& finished, const QString&) {
                    if (finished == url)
                        code = finishCode;
                });
            manager.Download(url);
            ASSERT_TRUE(WaitFor([&] { return code != -1; })) << url.toString().toStdString();
            QObject::disconnect(done);
            ASSERT_EQ(code, 0) << url.toString().toStdString();
            manager.Cancel(url);
        }
    }

    QTemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server;
};

class ConnectionReuseTest : public TransferEnvironmentTest, public testing::WithParamInterface<ReuseCase> {};

TEST_P(ConnectionReuseTest, SmallFilesOneAfterAnotherOpenAsManyConnectionsAsTheSettingsKeep)
{
    const ReuseCase& row = GetParam();
    auto manager = MakeManager();
    auto environment = std::make_shared<TransferEnvironment>(row.settings);
    manager->SetTransferEnvironment(environment);
    if (row.factory == Factory::ResumableWithEnvironment) {
        manager->SetCustomCreateDownloader([environment](IDownloadObserver* observer, const auto& checker) {
            return Brenvik::Util::CreateResumableDownloader(observer, checker, {}, environment);
        });
    } else if (row.factory == Factory::WithoutEnvironment) {
        manager->SetCustomCreateDownloader([](IDownloadObserver* observer, const auto& checker) {
            return Brenvik::Util::CreateDefaultDownloader(observer, checker);
        });
    }
    InSequence(*manager, 0, kDownloads);
    const int connections = static_cast<int>(m_server.ConnectionCount());
    EXPECT_LE(connections, row.maxConnections) << "for " << kDownloads << " downloads";
    EXPECT_GE(connections, row.minConnections) << "for " << kDownloads << " downloads";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ConnectionReuseTest,
    testing::Values(
        // A kept manager answers the next download on the connection it already has. Transfer
        // threads keep managers of their own; one server's downloads stay on one of them.
        ReuseCase{"DefaultKeepsTheConnection", TransferSettings(), Factory::ManagersOwn, 2, 1},
        ReuseCase{"ResumableKeepsTheConnection", TransferSettings(), Factory::ResumableWithEnvironment, 2, 1},
        ReuseCase{"OnTheManagersThreadKeepsTheConnection", OnThreads(0), Factory::ManagersOwn, 2, 1},
        ReuseCase{"OnThreeTransferThreadsKeepsTheConnection", OnThreads(3), Factory::ManagersOwn, 2, 1},
        ReuseCase{"ResumableOnThreeTransferThreadsKeepsTheConnection", OnThreads(3),
                  Factory::ResumableWithEnvironment, 2, 1},
        // Nothing kept: every download a manager, and so a connection, of its own.
        ReuseCase{"NoneKeptGivesAConnectionEach", NoneKept(), Factory::ManagersOwn, kDownloads, kDownloads},
        ReuseCase{"NoneKeptOnTheManagersThreadGivesAConnectionEach", NoneKept(0), Factory::ManagersOwn, kDownloads,
                  kDownloads},
        ReuseCase{"UnsharedDownloaderGetsAConnectionEach", TransferSettings(), Factory::WithoutEnvironment,
                  kDownloads, kDownloads}),
    [](const auto& info) { return std::string(info.param.name); });

// Managers of one thread share connections only through an environment the host gave both.
TEST_F(TransferEnvironmentTest, ManagersShareConnectionsOnlyThroughAnEnvironmentTheHostGaveBoth)
{
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "each its own");
        const std::size_t before = m_server.ConnectionCount();
        auto first = MakeManager();
        auto second = MakeManager();
        if (shared)
            second->SetTransferEnvironment(first->GetTransferEnvironment());
        EXPECT_EQ(shared, first->GetTransferEnvironment() == second->GetTransferEnvironment());
        InSequence(*first, 0, 5);
        InSequence(*second, 5, 10);
        EXPECT_EQ(m_server.ConnectionCount() - before, shared ? 1u : 2u);
    }
}

// A few managers are kept for good, the ones beyond go after their linger; transfer threads divide
// the few among themselves, so the bound holds for the environment as a whole.
class IdleManagersTest : public TransferEnvironmentTest, public testing::WithParamInterface<int> {};

TEST_P(IdleManagersTest, IdleManagersBeyondTheBoundGoAfterTheLinger)
{
    HttpResponse held = HttpResponse::Ok(std::string(64 * 1024, 'h'));
    held.end = HttpResponse::End::Stall;
    held.endAfterBytes = 1000;
    held.resumeOnRelease = true;
    m_server.On("/held", held);
    TransferSettings settings;
    settings.downloadsPerNetworkManager = 1;
    settings.idleNetworkManagers = 2;
    settings.idleNetworkManagerLingerMs = 300;
    settings.transferThreads = GetParam();
    auto environment = std::make_shared<TransferEnvironment>(settings);
    auto manager = MakeManager();
    manager->SetTransferEnvironment(environment);
    int done = 0;
    QObject::connect(manager.get(), &DownloadManager::DownloadComplete, [&](int, const QUrl&, const QString&) { ++done; });
    constexpr int kAtOnce = 6;
    for (int i = 0; i < kAtOnce; ++i)
        manager->Download(QUrl(m_server.Url("/held?n=" + std::to_string(i))));
    ASSERT_TRUE(m_server.WaitForHeld(kAtOnce));
    EXPECT_EQ(environment->NetworkManagerCount(), kAtOnce) << "one download per manager";
    m_server.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return done == kAtOnce; }));
    EXPECT_TRUE(WaitFor([&] { return environment->NetworkManagerCount() == settings.idleNetworkManagers; }))
        << environment->NetworkManagerCount() << " managers left";
    manager.reset();
    EXPECT_EQ(environment->NetworkManagerCount(), settings.idleNetworkManagers) << "kept while the environment lives";
}

INSTANTIATE_TEST_SUITE_P(TransferThreads, IdleManagersTest, testing::Values(0, 2, 3),
                         [](const auto& info) { return "Threads" + std::to_string(info.param); });

// A manager that followed a redirection to a login keeps that login: the downloads that share it
// now keep it until they let go, and no download that starts meanwhile or later gets it.
TEST(NetworkManagerPoolTest, ARetiredManagerIsLeasedNoMoreWhileItsDownloadsRunOrAfter)
{
    auto pool = std::make_shared<Brenvik::Util::NetworkManagerPool>(6, 2, 0);
    auto redirected = pool->Lease();
    auto sharing = pool->Lease();
    ASSERT_EQ(redirected, sharing) << "a partly leased manager is leased first";
    pool->Retire(*redirected);
    auto meanwhile = pool->Lease();
    EXPECT_NE(meanwhile.get(), redirected.get());
    const QNetworkAccessManager* retired = redirected.get();
    redirected.reset();
    sharing.reset();
    auto later = pool->Lease();
    EXPECT_NE(later.get(), retired);
    EXPECT_EQ(later, meanwhile);
    EXPECT_EQ(pool->ManagerCount(), 1) << "the retired manager went with its last lease";
}

// One server's downloads go to one thread, whose kept connections serve them, until that thread runs
// a manager's worth more than the least busy one.
TEST(TransferThreadSetTest, AServersDownloadsStayOnOneThreadUntilItRunsSpillOverMoreThanAnother)
{
    constexpr int kSpillOver = 6;
    Brenvik::Util::TransferThreadSet threads(2, 6, 4, 0, 4, kSpillOver);
    const QUrl url("http://127.0.0.1:8080/a/1.bin");
    const auto home = threads.Choose(url);
    ASSERT_TRUE(home);
    // The origin decides, not the path or the spelling of the default port.
    EXPECT_EQ(threads.Choose(QUrl("http://127.0.0.1:8080/b/2.bin?x=1")), home);
    EXPECT_EQ(threads.Choose(QUrl("http://example.test/")), threads.Choose(QUrl("http://EXAMPLE.test:80/x")));
    for (int i = 0; i < kSpillOver; ++i) {
        const auto chosen = threads.Choose(url);
        EXPECT_EQ(chosen, home) << "download " << i;
        chosen->AddLoad(1);
    }
    const auto spilled = threads.Choose(url);
    EXPECT_NE(spilled, home) << home->Load() << " downloads on the server's thread";
    EXPECT_EQ(spilled->Load(), 0) << "the other thread takes it";
    spilled->AddLoad(1);
    EXPECT_EQ(threads.Choose(url), home) << "back within the spill-over of the least busy";
    EXPECT_EQ(threads.Choose(QUrl()), spilled) << "without a URL: the least busy";
    home->AddLoad(-kSpillOver);
    spilled->AddLoad(-1);
}

} // namespace
