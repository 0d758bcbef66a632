// Downloads that run on transfer threads: what the manager's thread sees of them (reports, their
// order, rate and thread), and that nothing of a downloader reaches its owner once it is aborted
// or gone, whatever was in flight.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/IDownloadReasonSource.h"
#include "DownloadManager/IDownloadStatusSource.h"
#include "DownloadManager/IResumeStateSource.h"
#include "DownloadManager/TransferEnvironment.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/TestTransport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <set>
#include <string>

namespace {

using Brenvik::Test::Body;
using Brenvik::Test::DrainEvents;
using Brenvik::Test::FakeConnectionChecker;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::ReadFile;
using Brenvik::Test::RecordingObserver;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadReason;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;

// The parameter of the TEST_P tests below: each of them runs once per value, and Make turns the
// value into the matching Create function.
enum class Factory { Default, Resumable };

// A checker that notes the threads it is asked on.
class ThreadNotingChecker : public FakeConnectionChecker {
public:
    explicit ThreadNotingChecker(std::chrono::milliseconds interval) : FakeConnectionChecker(interval) {}
    // Notes the calling thread before it forwards, so the answer stays the fake's while the caller
    // is on record.
    bool IsConnected() const override
    {
        Note();
        return FakeConnectionChecker::IsConnected();
    }
    std::chrono::milliseconds GetCheckInterval() const override
    {
        Note();
        return FakeConnectionChecker::GetCheckInterval();
    }
    // Returns a copy taken under the lock, so the caller can compare it while further calls still
    // add to the set.
    std::set<QThread*> Threads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }

private:
    void Note() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.insert(QThread::currentThread());
    }
    // Guards m_threads, since a wrong caller would by its nature come from another thread. Both
    // members are mutable because the overridden queries that write them are const.
    mutable std::mutex m_mutex;
    mutable std::set<QThread*> m_threads;
};

// Notes the thread of every report beside the report itself.
class ThreadNotingObserver : public RecordingObserver {
public:
    // The base class still records the report, so Finishes and Fractions work on this observer as
    // on a plain one.
    void Update(Event event, const std::any& value) override
    {
        threads.insert(QThread::currentThread());
        RecordingObserver::Update(event, value);
    }
    std::set<QThread*> threads;
};

// A body of `size` bytes in pieces with a pause before each, so that the transfer reports
// progress for a while.
HttpResponse Slow(const QByteArray& body, std::size_t piece, std::chrono::milliseconds pause)
{
    HttpResponse response = HttpResponse::Ok(body.toStdString());
    // Piece size and pause together set the least duration: 1 MiB in pieces of 16 KiB is 64
    // pieces, and 5 ms before each makes at least 320 ms.
    response.pieceSize = piece;
    response.pieceDelay = pause;
    return response;
}

// Sends the first `before` bytes and then stalls, which keeps a download unfinished for as long as
// a test needs to look at it. TearDown releases the stalls that are left.
HttpResponse Held(const QByteArray& body, std::size_t before)
{
    HttpResponse response = HttpResponse::Ok(body.toStdString());
    response.end = HttpResponse::End::Stall;
    response.endAfterBytes = before;
    response.resumeOnRelease = true;
    return response;
}

// Names of the directories directly under root, without files and without going deeper. With
// TMPDIR set to root, this shows which download directories exist at the moment.
QStringList Below(const QString& root)
{
    return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// Gives each test its own TMPDIR and an environment with two transfer threads. Downloaders are
// locals of the test bodies, so they are gone before TearDown drops the environment and before the
// server member is destroyed.
class TransferThreadDownloaderTest : public testing::TestWithParam<Factory> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        // Has to come before a test makes its first downloader: download directories are looked
        // for in m_tmp, and they land there only if TMPDIR names it by then.
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        Brenvik::Util::TransferSettings settings;
        settings.transferThreads = 2;
        m_environment = std::make_shared<Brenvik::Util::TransferEnvironment>(settings);
    }
    void TearDown() override
    {
        m_server.ReleaseStalls();
        // Drops the fixture's reference while TMPDIR still names the test's directory; the old
        // value comes back last.
        m_environment.reset();
        qputenv("TMPDIR", m_oldTmpDir);
    }

    // Builds the downloader of the current parameter on the shared environment. The observer is
    // passed as a raw pointer, so the tests declare it before the downloader and it is destroyed
    // after it.
    std::unique_ptr<IDownloader> Make(IDownloadObserver* observer,
                                      const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& checker)
    {
        if (GetParam() == Factory::Default)
            return Brenvik::Util::CreateDefaultDownloader(observer, checker, m_environment);
        Brenvik::Util::ResumableDownloaderOptions options;
        // Without retries the first failure is final, so the resumable downloader ends after one
        // attempt and the same expectations hold for both factories.
        options.retries = 0;
        options.transport = Brenvik::Test::TestTransport();
        return Brenvik::Util::CreateResumableDownloader(observer, checker, options, m_environment);
    }
    std::unique_ptr<IDownloader> Make(IDownloadObserver* observer)
    {
        return Make(observer, std::make_shared<FakeConnectionChecker>());
    }

    QTemporaryDir m_tmp;
    QTemporaryDir m_elsewhere; // beside m_tmp, not in it
    QByteArray m_oldTmpDir;
    TestHttpServer m_server; // outlives every downloader
    std::shared_ptr<Brenvik::Util::TransferEnvironment> m_environment;
};

TEST_P(TransferThreadDownloaderTest, ReportsComeInOrderOnTheOwnersThreadWithProgressCoalesced)
{
    const QByteArray body = Body(1 << 20);
    m_server.On("/slow.bin", Slow(body, 16 << 10, std::chrono::milliseconds(5)));
    ThreadNotingObserver observer;
    auto downloader = Make(&observer);
    const QUrl url(m_server.Url("/slow.bin"));
    QElapsedTimer clock;
    clock.start();
    downloader->Download(url, "Transfer/1.0", {}, 0);
    // The server may already be answering, but reports are delivered only when this thread runs
    // its event loop, which first happens in the WaitFor below.
    EXPECT_TRUE(observer.reports.empty()) << "a report came inside Download";
    ASSERT_TRUE(WaitFor([&] { return !observer.Finishes().empty(); }));
    // Taken before the drain, so the time spent draining does not loosen the limit on progress
    // reports computed from it.
    const qint64 elapsedMs = clock.elapsed();
    // Gives a second finish or a late progress report the chance to arrive, without which the
    // checks for one finish and for its last place would prove little.
    DrainEvents();

    EXPECT_EQ(observer.threads, std::set<QThread*>{QThread::currentThread()});
    ASSERT_EQ(observer.Finishes().size(), 1u);
    EXPECT_EQ(observer.reports.back().event, IDownloadObserver::FinishEvent) << "progress after the finish";
    const IDownloader::Result result = observer.Finishes()[0].result;
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(observer.Finishes()[0].url, url);
    EXPECT_TRUE(ReadFile(result.filename) == body);
    // The limit below is one report per 100 ms and two more. A download of 400 ms may thus report
    // progress 400 / 100 + 2 = 6 times, although its body came in 64 pieces.
    const std::vector<double> fractions = observer.Fractions();
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0) << "the last progress before the finish was lost";
    // 64 pieces of the body bring far more progress from Qt than the manager's thread may see.
    EXPECT_LE(static_cast<qint64>(fractions.size()), elapsedMs / 100 + 2)
        << fractions.size() << " progress reports in " << elapsedMs << " ms";
    // Starts at 1 because each fraction is compared with the one before it. Equal neighbours pass;
    // only a step back fails.
    for (std::size_t i = 1; i < fractions.size(); ++i)
        EXPECT_GE(fractions[i], fractions[i - 1]);
}

// The getters are read from inside the finish report, the moment at which a host would ask them,
// and the values are compared after the wait. Reading them only later would not show that they
// were already right during the report.
TEST_P(TransferThreadDownloaderTest, TheFinishsReasonAndStateAreThoseOfTheReportBeingHandled)
{
    m_server.On("/missing.bin", HttpResponse::Status(404, "no\n"));
    m_server.On("/there.bin", HttpResponse::Ok("there\n", {{"ETag", "\"v1\""}}));
    struct Case {
        const char* path;
        int code;
        DownloadReason::Category category;
    };
    // One failing and one successful download: the 404 ends with code 3 and an HttpStatus reason,
    // the 200 with code 0 and no reason.
    for (const Case& c : {Case{"/missing.bin", 3, DownloadReason::Category::HttpStatus},
                          Case{"/there.bin", 0, DownloadReason::Category::None}}) {
        SCOPED_TRACE(c.path);
        RecordingObserver observer;
        auto downloader = Make(&observer);
        // The factories return a plain IDownloader, so the further interfaces are reached by
        // dynamic_cast. A null pointer means that the downloader does not offer the interface,
        // which is expected of the default one for resuming.
        const auto* reasons = dynamic_cast<const Brenvik::Util::IDownloadReasonSource*>(downloader.get());
        const auto* status = dynamic_cast<const Brenvik::Util::IDownloadStatusSource*>(downloader.get());
        const auto* resume = dynamic_cast<const Brenvik::Util::IResumeStateSource*>(downloader.get());
        ASSERT_TRUE(reasons && status);
        EXPECT_EQ(resume != nullptr, GetParam() == Factory::Resumable) << "answers for resuming as its inner does";
        DownloadReason seen;
        Brenvik::Util::IDownloadStatusSource::Phase phase{};
        // No real count is negative, so the check for 1 also fails if the hook never ran.
        int attempts = -1;
        observer.onReport = [&](const RecordingObserver::Report& report) {
            if (report.event != IDownloadObserver::FinishEvent)
                return;
            seen = reasons->FinishReason();
            phase = status->CurrentStatus().phase;
            if (resume)
                attempts = resume->Attempts();
        };
        downloader->Download(QUrl(m_server.Url(c.path)), "Transfer/1.0", {}, 0);
        ASSERT_TRUE(WaitFor([&] { return !observer.Finishes().empty(); }));
        EXPECT_EQ(observer.Finishes()[0].result.code, c.code);
        EXPECT_EQ(seen.category, c.category) << seen.message.toStdString();
        EXPECT_EQ(phase, Brenvik::Util::IDownloadStatusSource::Phase::Ended);
        // One attempt, since Make allows no retries. The validator is the ETag with its quotes as
        // the server sent it, and it is empty after the 404.
        if (resume) {
            EXPECT_EQ(attempts, 1);
            EXPECT_EQ(resume->ResumeValidator(), c.code == 0 ? QStringLiteral("\"v1\"") : QString());
        }
    }
}

TEST_P(TransferThreadDownloaderTest, NothingIsReportedAfterAbort)
{
    // 2 MiB in pieces of 16 KiB are 128 pieces. The loop below waits for half of them, so 64
    // pauses of 5 ms, at least 320 ms, have passed when Abort comes.
    m_server.On("/slow.bin", Slow(Body(2 << 20), 16 << 10, std::chrono::milliseconds(5)));
    RecordingObserver observer;
    auto downloader = Make(&observer);
    downloader->Download(QUrl(m_server.Url("/slow.bin")), "Transfer/1.0", {}, 0);
    // Without taking the reports meanwhile: a good part of the body has come (over more than one
    // progress interval), so its progress is queued to this thread when Abort comes, and Abort
    // drops it with the rest.
    QDeadlineTimer bound(Brenvik::Test::kWaitMs);
    // Yielding runs no event loop, so whatever is reported stays queued. The deadline only ends a
    // hopeless wait, and the assertion after the loop tells which of the two ended it.
    while (downloader->GetDownloadedSize() < (1 << 20) && !bound.hasExpired())
        QThread::yieldCurrentThread();
    ASSERT_GE(downloader->GetDownloadedSize(), 1 << 20);
    downloader->Abort();
    DrainEvents(20);
    EXPECT_TRUE(observer.reports.empty()) << observer.reports.size() << " reports came after Abort";
    // Destroying an aborted downloader is a second chance for a stray report, hence another drain
    // and the same check again.
    downloader.reset();
    DrainEvents(20);
    EXPECT_TRUE(observer.reports.empty());
}

// Destroys the downloader after the transfer threads had `spinMs` to get on, without this thread
// taking any of their reports: the downloader goes at every stage, with its reports in flight.
TEST_P(TransferThreadDownloaderTest, DestructionAtAnyStageLeavesNothingBehind)
{
    const QByteArray body = Body(300 << 10);
    // 300 KiB in pieces of 32 KiB are nine full pieces and one of 12 KiB. With 1 ms before each,
    // the body takes at least 10 ms, which lies inside the 0 to 39 ms that the loop spins.
    m_server.On("/f.bin", Slow(body, 32 << 10, std::chrono::milliseconds(1)));
    // True once the single download directory holds f.bin at full length. A missing file has size
    // 0 and so does not match; with two directories the answer is false, so each round has to
    // leave m_tmp empty for the next.
    const auto written = [&] {
        const QStringList dirs = Below(m_tmp.path());
        return dirs.size() == 1 && QFileInfo(m_tmp.path() + "/" + dirs[0] + "/f.bin").size() == body.size();
    };
    int finished = 0;
    // In the first round the deadline has passed at once, so the downloader is destroyed right
    // after Download returns; each later round gives the transfer 1 ms more.
    for (int spinMs = 0; spinMs < 40; ++spinMs) {
        SCOPED_TRACE(spinMs);
        RecordingObserver observer;
        auto downloader = Make(&observer);
        downloader->Download(QUrl(m_server.Url("/f.bin")), "Transfer/1.0", {}, 0);
        QDeadlineTimer spin(spinMs);
        while (!spin.hasExpired())
            QThread::yieldCurrentThread();
        // Counted before the reset, because afterwards the directory is due for removal.
        finished += written() ? 1 : 0;
        downloader.reset();
        DrainEvents(5);
        EXPECT_TRUE(observer.reports.empty()) << "a report reached the observer of a destroyed downloader";
        // Removes the handed-back directories now instead of waiting for the event loop to get to
        // them, so the check that follows can be immediate.
        m_environment->RemoveFinishedDirectories();
        EXPECT_TRUE(Below(m_tmp.path()).isEmpty()) << Below(m_tmp.path()).join(' ').toStdString();
    }
    // Also the last stage came: the file written whole, its finish on its way or queued here.
    RecordingObserver observer;
    auto downloader = Make(&observer);
    downloader->Download(QUrl(m_server.Url("/f.bin")), "Transfer/1.0", {}, 0);
    QDeadlineTimer bound(Brenvik::Test::kWaitMs);
    // Waits for the file itself, not for a time, so this stage is reached on a slow machine too.
    // No events run here, so a finish that has already been sent stays undelivered.
    while (!written() && !bound.hasExpired())
        QThread::yieldCurrentThread();
    ASSERT_TRUE(written());
    downloader.reset();
    DrainEvents(5);
    EXPECT_TRUE(observer.reports.empty());
    // Printed and not checked: how many rounds get this far depends on the speed of the machine.
    std::cout << finished << " of 40 spun downloads were written whole before their end\n";
}

TEST_P(TransferThreadDownloaderTest, TheHostsCheckerIsAskedOnTheOwnersThreadOnly)
{
    m_server.On("/held.bin", Held(Body(64 << 10), 1000));
    // A short interval, so that the three checks awaited below come within a fraction of a second.
    auto checker = std::make_shared<ThreadNotingChecker>(std::chrono::milliseconds(20));
    RecordingObserver observer;
    auto downloader = Make(&observer, checker);
    downloader->Download(QUrl(m_server.Url("/held.bin")), "Transfer/1.0", {}, 0);
    ASSERT_TRUE(m_server.WaitForHeld(1));
    // More than one check shows that asking goes on while the transfer is held. With the
    // connection up, the stall alone must not have ended the download.
    ASSERT_TRUE(WaitFor([&] { return checker->checks.load() >= 3; }));
    EXPECT_TRUE(observer.Finishes().empty());
    // The inner learns the latest answer and fails the download as it would have.
    checker->connected = false;
    ASSERT_TRUE(WaitFor([&] { return !observer.Finishes().empty(); }));
    // The same code that the 404 gives above.
    EXPECT_EQ(observer.Finishes()[0].result.code, 3);
    // The set must hold this thread and no other, although the transfer itself ran on one of the
    // environment's threads.
    EXPECT_EQ(checker->Threads(), std::set<QThread*>{QThread::currentThread()});
}

TEST_P(TransferThreadDownloaderTest, TheDirectoryIsMadeBeforeTheDownloadGoesOverAndRemovedHere)
{
    m_server.On("/held.bin", Held(Body(64 << 10), 1000));
    RecordingObserver observer;
    auto downloader = Make(&observer);
    downloader->Download(QUrl(m_server.Url("/held.bin")), "Transfer/1.0", {}, 0);
    // Made here, within Download: TMPDIR changed afterwards is never seen.
    qputenv("TMPDIR", m_elsewhere.path().toLocal8Bit());
    // One directory in the old place, although TMPDIR already names the other: the location was
    // settled before Download returned.
    EXPECT_EQ(Below(m_tmp.path()).size(), 1);
    // Makes sure that the transfer is under way on its thread, so the destructor below meets a
    // running download.
    ASSERT_TRUE(m_server.WaitForHeld(1));
    downloader.reset();
    // Handed to the environment's queue, which removes it from this thread's event loop.
    EXPECT_EQ(Below(m_tmp.path()).size(), 1) << "removed on another thread, or inside the destructor";
    EXPECT_TRUE(WaitFor([&] { return Below(m_tmp.path()).isEmpty(); }));
    // Checked at the very end, so that a directory made late by the transfer thread would be found
    // as well.
    EXPECT_TRUE(Below(m_elsewhere.path()).isEmpty());
}

// The lambda names the instances, so a failure shows Default or Resumable instead of an index.
INSTANTIATE_TEST_SUITE_P(Factories, TransferThreadDownloaderTest, testing::Values(Factory::Default, Factory::Resumable),
                         [](const auto& info) { return info.param == Factory::Default ? "Default" : "Resumable"; });

// Many downloads at once, spread over the threads, each ending once with its own file.
TEST(TransferThreadsTest, ManyDownloadsAtOnceEachEndOnceWithTheirFile)
{
    // This test has no fixture, so it saves and restores TMPDIR itself and ends its objects by
    // hand in the order that TearDown would keep.
    QTemporaryDir tmp;
    const QByteArray oldTmpDir = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.path().toLocal8Bit());
    TestHttpServer server;
    constexpr int kCount = 60;
    for (int i = 0; i < kCount; ++i)
        server.On("/" + std::to_string(i) + ".bin", HttpResponse::Ok(Body(5000 + i * 100).toStdString()));
    Brenvik::Util::TransferSettings settings;
    settings.transferThreads = 3;
    auto environment = std::make_shared<Brenvik::Util::TransferEnvironment>(settings);
    // Created at full size and never grown, because each downloader keeps a pointer to its element
    // and growing would move the elements.
    std::vector<RecordingObserver> observers(kCount);
    std::vector<std::unique_ptr<IDownloader>> downloaders;
    for (int i = 0; i < kCount; ++i) {
        downloaders.push_back(Brenvik::Util::CreateDefaultDownloader(
            &observers[i], std::make_shared<FakeConnectionChecker>(), environment));
        downloaders.back()->Download(QUrl(server.Url("/" + std::to_string(i) + ".bin")), "Transfer/1.0", {}, 0);
    }
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& observer : observers)
            if (observer.Finishes().empty())
                return false;
        return true;
    }));
    DrainEvents();
    // The body lengths run from 5000 to 10900 in steps of 100, so a file handed to the wrong
    // download differs in size already.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(observers[i].Finishes().size(), 1u) << i;
        EXPECT_EQ(observers[i].Finishes()[0].result.code, 0) << i;
        EXPECT_TRUE(ReadFile(observers[i].Finishes()[0].result.filename) == Body(5000 + i * 100)) << i;
    }
    // Downloaders first, since they hand their directories back as they go; then the queue is
    // emptied on this thread, and only then does the environment end.
    downloaders.clear();
    environment->RemoveFinishedDirectories();
    EXPECT_TRUE(Below(tmp.path()).isEmpty());
    environment.reset();
    qputenv("TMPDIR", oldTmpDir);
}

} // namespace
