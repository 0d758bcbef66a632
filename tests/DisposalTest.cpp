// What a destroyed manager leaves on disk, whatever else on its thread still downloads through
// the same shared threads and network managers.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/TransferEnvironment.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

namespace {

using Brenvik::Test::Body;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::ReadFile;
using Brenvik::Test::RecordingObserver;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::IDownloader;

// What else lives on the manager's thread when it goes.
enum class Other { Nothing, IdleManager, RunningManager, HeldDownloader };

struct OtherCase {
    const char* name;
    Other other;
};

// Downloads that run to their end before the manager is destroyed; one more is held unfinished, so
// the manager owns 21 directories.
constexpr int kFinished = 20;
const QByteArray kHeldBody = Body(64 * 1024);

// An answer that stops after 1000 of its 65536 bytes, so its download stays under way for as long
// as the test needs. Once the stalls are released the rest follows, and the download can still
// complete.
HttpResponse Held()
{
    HttpResponse response = HttpResponse::Ok(kHeldBody.toStdString());
    response.end = HttpResponse::End::Stall;
    response.endAfterBytes = 1000;
    response.resumeOnRelease = true;
    return response;
}

// `transferThreads` > 0: the downloads run on transfer threads, away from the manager's thread;
// 0: on the manager's thread.
std::unique_ptr<DownloadManager> MakeManager(int transferThreads)
{
    auto manager =
        std::make_unique<DownloadManager>(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                          std::make_shared<Brenvik::Test::FixedCustomizationManager>("Dispose/1.0"));
    Brenvik::Util::TransferSettings settings;
    settings.transferThreads = transferThreads;
    manager->SetTransferEnvironment(std::make_shared<Brenvik::Util::TransferEnvironment>(settings));
    return manager;
}

// The host shares one manager's transfers with another manager, or with a downloader of its own.
void Share(DownloadManager& from, DownloadManager& to)
{
    to.SetTransferEnvironment(from.GetTransferEnvironment());
}
std::unique_ptr<IDownloader> SharingDownloader(DownloadManager& from, Brenvik::Util::IDownloadObserver* observer)
{
    return Brenvik::Util::CreateDefaultDownloader(observer, std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                                  from.GetTransferEnvironment());
}

// Only the directories directly below `root` count. Without NoDotAndDotDot an empty root would
// already give two entries.
QStringList Below(const QString& root)
{
    return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// The first manager's downloads make their directories below m_mine, everything else's below
// m_others (TMPDIR is read when a download makes its directory).
class DisposalTest : public testing::TestWithParam<std::tuple<OtherCase, bool, int>> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_mine.isValid() && m_others.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        // Each file has its own size, 10000 to 10019, so a kept file that belongs to another URL
        // shows up when the bytes are compared.
        for (int i = 0; i < kFinished; ++i)
            m_server.On("/f/" + std::to_string(i) + ".bin", HttpResponse::Ok(Body(10000 + i).toStdString()));
        m_server.On("/held.bin", Held());
    }
    void TearDown() override
    {
        // Also reached after a failed assertion, when an answer may still be held. TMPDIR belongs
        // to the whole process, so the old value goes back for the tests that follow.
        m_server.ReleaseStalls();
        qputenv("TMPDIR", m_oldTmpDir);
    }
    // Affects only directories made after the call, so the test switches it around each group of
    // downloads.
    void MakeBelow(const QTemporaryDir& root) { qputenv("TMPDIR", root.path().toLocal8Bit()); }

    QTemporaryDir m_mine;
    QTemporaryDir m_others;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server;
};

// Finishes 20 downloads, leaves one held half-way, destroys the manager and looks at the disk at
// once. No event loop turns between the two, so a removal merely posted to this thread for later
// would be seen as a directory left over.
TEST_P(DisposalTest, TheManagersDirectoriesAreGoneWhenItsDestructorReturns)
{
    const Other other = std::get<OtherCase>(GetParam()).other;
    const bool autoRemove = std::get<bool>(GetParam());
    const int transferThreads = std::get<int>(GetParam());
    auto manager = MakeManager(transferThreads);
    std::unique_ptr<DownloadManager> second;
    // Declared before `held`, so that on an early return the downloader goes first and does not
    // outlive the observer it reports to.
    RecordingObserver heldObserver;
    std::unique_ptr<IDownloader> held;
    // -1 means not finished yet; a completed download reports 0.
    int secondDone = -1;

    MakeBelow(m_others);
    if (other == Other::IdleManager || other == Other::RunningManager) {
        // The environment made here is replaced by the first manager's on the next line, so this
        // manager too runs on transfer threads in the cases that have them.
        second = MakeManager(0);
        Share(*manager, *second);
        QObject::connect(second.get(), &DownloadManager::DownloadComplete,
                         [&](int code, const QUrl&, const QString&) { secondDone = code; });
        if (other == Other::RunningManager)
            second->Download(QUrl(m_server.Url("/held.bin?who=second")));
    }
    if (other == Other::HeldDownloader) {
        held = SharingDownloader(*manager, &heldObserver);
        held->Download(QUrl(m_server.Url("/held.bin?who=host")), "Host/1.0", {}, 0);
    }
    const std::size_t othersHeld = other == Other::RunningManager || other == Other::HeldDownloader ? 1 : 0;
    // The other download must be under way before TMPDIR moves to m_mine; otherwise its directory
    // could be made there and be counted as one of the manager's.
    ASSERT_TRUE(m_server.WaitForHeld(othersHeld));

    MakeBelow(m_mine);
    std::map<QUrl, QString> files;
    QObject::connect(manager.get(), &DownloadManager::DownloadComplete,
                     [&](int code, const QUrl& url, const QString& filename) {
                         EXPECT_EQ(code, 0) << url.toString().toStdString();
                         files[url] = filename;
                     });
    // A downloader applies auto-remove when it starts, so the host sets it where they are made.
    if (!autoRemove) {
        // The creator is stored in the manager itself, so it holds a plain pointer and takes no
        // ownership.
        DownloadManager* first = manager.get();
        manager->SetCustomCreateDownloader([first](auto* observer, const auto&) {
            std::unique_ptr<IDownloader> downloader = SharingDownloader(*first, observer);
            downloader->SetAutoRemoveTemporaryFiles(false);
            return downloader;
        });
    }
    for (int i = 0; i < kFinished; ++i)
        manager->Download(QUrl(m_server.Url("/f/" + std::to_string(i) + ".bin")));
    manager->Download(QUrl(m_server.Url("/held.bin?who=first")));
    // The map is keyed by URL, so this waits for 20 different files and not merely for 20 signals.
    ASSERT_TRUE(WaitFor([&] { return files.size() == kFinished; })) << files.size() << " of " << kFinished;
    // The server counts held answers from whichever client, so the manager's own comes on top of
    // the other one's.
    ASSERT_TRUE(m_server.WaitForHeld(othersHeld + 1));
    MakeBelow(m_others);
    // Shows that there was something to remove; otherwise the check for an empty directory below
    // could pass without proving anything.
    ASSERT_EQ(Below(m_mine.path()).size(), kFinished + 1) << "a directory for each download";

    manager.reset();
    // Read with no wait, because the promise is that removal is over when the destructor returns.
    const QStringList left = Below(m_mine.path());
    if (autoRemove) {
        EXPECT_TRUE(left.isEmpty()) << left.size() << " directories left when the destructor returned";
    } else {
        EXPECT_EQ(left.size(), kFinished + 1) << "every directory kept";
        // Only the finished downloads have a name in `files`; of the held one just the directory
        // is counted. Body must give the same bytes for the same argument, as the expected content
        // is made anew here.
        for (int i = 0; i < kFinished; ++i) {
            const QUrl url(m_server.Url("/f/" + std::to_string(i) + ".bin"));
            EXPECT_TRUE(ReadFile(files[url]) == Body(10000 + i)) << "kept file " << files[url].toStdString();
        }
    }

    // What else was running goes on through what the destroyed manager shared with it.
    m_server.ReleaseStalls();
    // The answer was released only after the first manager was gone, so a code of 0 means the
    // shared transfers outlived it.
    if (other == Other::RunningManager) {
        ASSERT_TRUE(WaitFor([&] { return secondDone != -1; }));
        EXPECT_EQ(secondDone, 0);
    }
    if (other == Other::HeldDownloader) {
        ASSERT_TRUE(WaitFor([&] { return !heldObserver.Finishes().empty(); }));
        // A copy, since the file name is still needed after the downloader is destroyed.
        const IDownloader::Result result = heldObserver.Finishes()[0].result;
        EXPECT_EQ(result.code, 0);
        EXPECT_TRUE(ReadFile(result.filename) == kHeldBody);
        held.reset();
        // Unlike the manager's directories, this one may go a little later, so the test waits for
        // it.
        EXPECT_TRUE(WaitFor([&] { return !QFileInfo::exists(result.filename); }))
            << "the host's downloader took its directory along";
    }
    second.reset();
    EXPECT_TRUE(Below(m_others.path()).isEmpty()) << "the other downloads' directories outlived their owners";
}

// Four neighbours, auto-remove on and off, and zero or two transfer threads make 16 tests.
INSTANTIATE_TEST_SUITE_P(
    Table, DisposalTest,
    testing::Combine(testing::Values(OtherCase{"Alone", Other::Nothing}, OtherCase{"SecondManagerIdle", Other::IdleManager},
                                     OtherCase{"SecondManagerRunning", Other::RunningManager},
                                     OtherCase{"HostHoldsADownloader", Other::HeldDownloader}),
                     testing::Bool(), testing::Values(0, 2)),
    [](const auto& info) {
        // Gives names such as SecondManagerIdleKeepFilesOnTransferThreads. googletest wants them
        // unique and free of spaces and punctuation.
        return std::string(std::get<OtherCase>(info.param).name) +
               (std::get<bool>(info.param) ? "AutoRemove" : "KeepFiles") +
               (std::get<int>(info.param) > 0 ? "OnTransferThreads" : "");
    });

} // namespace
