// Hundreds of downloads at once through one manager: the threads they cost, and tearing them down
// while they run.
#include "DownloadManager/DownloadManager.h"
#include "host/TemporaryDir.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
        m_manager = std::make_unique<DownloadManager>(
            std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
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
    EXPECT_LE(managers, (kDownloads + 5) / 6 + 1) << "one HTTP thread per six downloads at most";
    EXPECT_GE(managers, 1);
    EXPECT_TRUE(m_completions.isEmpty());

    m_server.ReleaseStalls();
    ASSERT_TRUE(WaitFor([&] { return m_completions.size() == kDownloads; }, 60000));
    for (auto it = m_completions.begin(); it != m_completions.end(); ++it)
        EXPECT_EQ(it.value(), QList<int>{0}) << it.key().toString().toStdString();
    // Without a cache the manager keeps its finished downloaders, and they their managers; the
    // last downloader to go ends each manager and its thread.
    m_manager.reset();
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamedLike(httpThread) == before; }))
        << ThreadsNamedLike(httpThread) << " HTTP threads left of " << managers;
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

} // namespace
