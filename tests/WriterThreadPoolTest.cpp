// Writer threads shared by the downloaders of one thread: their bound, refused starts, downloads
// interleaved on one thread, and what a downloader's destruction still guarantees on a shared one.
#include "DownloadManager/Environment/WriterThreadPool.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/Environment/DirectoryRemovalQueue.h"
#include "DownloadManager/TransferEnvironment.h"
#include "DownloadManager/DownloaderQt/DownloaderQt.h"
#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"
#include "host/TemporaryDir.h"

#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/RecordingObserver.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tests/support/WriterGate.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Brenvik::Util {

// Reaches the writer of a downloader and its thread-start seam.
class DownloaderQtTestPeer {
public:
    // The reference is good only as long as the downloader lives; a test that needs something from
    // the writer afterwards copies it first.
    static FileWriterQt& Writer(DownloaderQt& d) { return *d.m_parts->writer; }
    static qint64 Backlog(DownloaderQt& d) { return d.m_parts->channel->Backlog(); }
    // Replaces the function that starts writer threads and returns the former one, so the caller
    // can put it back. The pointer is static and therefore counts for every DownloaderQt in the
    // process until it is restored.
    static DownloaderQt::StartThreadFunc Swap(DownloaderQt::StartThreadFunc start)
    {
        return std::exchange(DownloaderQt::s_startWriterThread, start);
    }
};

// The resumable downloader has a static start function of its own, so swapping the one above does
// not affect it.
class ResumableDownloaderQtTestPeer {
public:
    static WriterThreadPool::StartFunc Swap(WriterThreadPool::StartFunc start)
    {
        return std::exchange(ResumableDownloaderQt::s_startWriterThread, start);
    }
};

namespace {

using Brenvik::Test::Body;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::ReadFile;
using Brenvik::Test::RecordingObserver;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;

// Threads whose system name is the pool's: Qt names a thread once, when it starts.
int PoolThreadsAlive()
{
    // Counts over the whole process, not for one pool: Linux lists each thread as a directory
    // under /proc/self/task with its name in comm.
    int count = 0;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A thread can end between the listing and this line; its file then fails to open and it
        // is not counted.
        QFile comm("/proc/self/task/" + task + "/comm");
        // Linux keeps 15 characters of a thread name, which is why the text stops in the middle of
        // a word. The trim takes off the newline that ends comm.
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "FileWriterQt th")
            ++count;
    }
    return count;
}

// Walks the whole tree, hidden entries included, so a single forgotten file is enough to make the
// list differ from an empty one.
QStringList EntriesBelow(const QString& root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        entries << it.next();
    return entries;
}

// Every test gets its own TMPDIR, so it sees each directory a downloader makes.
class WriterThreadPoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_oldTmpDir = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        // The thread count covers the process, so threads still ending from the test before would
        // spoil the counts of this one.
        ASSERT_TRUE(WaitFor([] { return PoolThreadsAlive() == 0; })) << "a pool of an earlier test is still alive";
    }
    void TearDown() override { qputenv("TMPDIR", m_oldTmpDir); }

    // Makes a downloader that writes on a thread of the current m_pool. A test that wants another
    // pool has to replace m_pool before it calls this.
    std::unique_ptr<DownloaderQt> Pooled(RecordingObserver& observer)
    {
        return std::make_unique<DownloaderQt>(&observer, m_checker, m_pool, nullptr);
    }

    QTemporaryDir m_tmp;
    QByteArray m_oldTmpDir;
    TestHttpServer m_server;
    std::shared_ptr<Brenvik::Test::FakeConnectionChecker> m_checker =
        std::make_shared<Brenvik::Test::FakeConnectionChecker>();
    // The last member, so the first to be destroyed: directories still waiting in the pool's queue
    // are removed while m_tmp and the server exist.
    std::shared_ptr<WriterThreadPool> m_pool = std::make_shared<WriterThreadPool>();
};

// --- The pool by itself ------------------------------------------------------------------------

std::shared_ptr<QThread> LeaseFrom(WriterThreadPool& pool)
{
    std::shared_ptr<QThread> lease = pool.Lease(&WriterThreadPool::StartLowestPriority);
    // An EXPECT, because a fatal assertion can only stand in a function that returns void.
    EXPECT_TRUE(lease && lease->isRunning());
    return lease;
}

TEST_F(WriterThreadPoolTest, OneLeaseAtATimeReusesOneThread)
{
    // The returned lease is a temporary and ends with the statement, so the thread is free again
    // before the next round asks for one.
    for (int i = 0; i < 100; ++i)
        LeaseFrom(*m_pool);
    EXPECT_EQ(m_pool->StartedCount(), 1);
}

TEST_F(WriterThreadPoolTest, HundredsOfLeasesShareTheFewThreadsOfThePool)
{
    std::vector<std::shared_ptr<QThread>> leases;
    // Every lease is kept, so no thread becomes free in between and the pool has to put many
    // leases on each one.
    for (int i = 0; i < 300; ++i)
        leases.push_back(LeaseFrom(*m_pool));
    EXPECT_EQ(m_pool->StartedCount(), WriterThreadPool::kDefaultThreads);
    // A thread takes its system name itself, once it runs.
    EXPECT_TRUE(WaitFor([&] { return PoolThreadsAlive() == WriterThreadPool::kDefaultThreads; })) << PoolThreadsAlive();
    // Sorting shared_ptrs orders them by the pointer they hold. Leases of the same thread then
    // stand side by side, which std::unique needs because it merges only neighbours.
    std::sort(leases.begin(), leases.end());
    const auto distinct =
        std::unique(leases.begin(), leases.end(), [](const auto& a, const auto& b) { return a.get() == b.get(); });
    EXPECT_EQ(distinct - leases.begin(), WriterThreadPool::kDefaultThreads) << "every thread takes a share";

    // The leases go before the pool. The weak pointer then shows that the fixture held the last
    // reference, so the reset really ends the pool.
    leases.clear();
    std::weak_ptr<WriterThreadPool> pool = m_pool;
    m_pool.reset();
    EXPECT_TRUE(pool.expired());
    EXPECT_TRUE(WaitFor([&] { return PoolThreadsAlive() == 0; })) << "the pool's end stops its threads";
}

// The host's directories go on the thread that made them, from its event loop, and every one still
// waiting goes with the pool that holds the queue.
TEST_F(WriterThreadPoolTest, DirectoriesHandedBackGoFromTheEventLoopOrWithThePool)
{
    // Makes directories with one file in each, so that removing them has to take contents along,
    // and hands them to the pool's queue. The path is noted before the move, after which dir is
    // null.
    const auto handBack = [&](int count) {
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            auto dir = std::make_unique<TemporaryDir>();
            EXPECT_TRUE(dir->isValid());
            QFile file(dir->path() + "/data.bin");
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(Body(4096));
            file.close();
            paths << dir->path();
            m_pool->Removals().Add(std::move(dir));
        }
        return paths;
    };
    const QStringList first = handBack(20);
    // No event loop has run since the hand-back, so all 20 must still be waiting and still be on
    // disk.
    EXPECT_EQ(m_pool->Removals().Waiting(), 20);
    for (const QString& path : first)
        EXPECT_TRUE(QFileInfo::exists(path)) << "removed inside the hand-back: " << path.toStdString();
    // WaitFor lets events run, and that is when the queue does its work.
    ASSERT_TRUE(WaitFor([&] { return m_pool->Removals().Waiting() == 0; }));
    EXPECT_EQ(EntriesBelow(m_tmp.path()), QStringList());

    handBack(20); // no event loop runs before the pool goes
    // The check that follows does not wait, so the 20 directories have to be gone by the time the
    // pool's destructor returns.
    m_pool.reset();
    EXPECT_EQ(EntriesBelow(m_tmp.path()), QStringList());
}

// --- Downloaders on leased threads ------------------------------------------------------------

// Their chunks interleave in the one thread's queue; each file must still get its own, in order.
TEST_F(WriterThreadPoolTest, DownloadsSharingOneThreadEachArriveWholeAndInOrder)
{
    // One thread for eight downloads forces them to share it, which the default pool would not.
    m_pool = std::make_shared<WriterThreadPool>(1);
    constexpr int kDownloads = 8;
    std::vector<std::unique_ptr<RecordingObserver>> observers;
    std::vector<std::unique_ptr<DownloaderQt>> downloaders;
    for (int i = 0; i < kDownloads; ++i) {
        const std::string path = "/shared/" + std::to_string(i) + ".bin";
        // The lengths run from 600000 to 607000 bytes, so a file with chunks lost or taken from
        // another download shows in its size or content.
        m_server.On(path, HttpResponse::Ok(Body(600000 + 1000 * i).toStdString()));
        // Held by unique_ptr because each downloader keeps a pointer to its observer while the
        // vector still grows.
        observers.push_back(std::make_unique<RecordingObserver>());
        downloaders.push_back(Pooled(*observers.back()));
        downloaders.back()->Download(QUrl(m_server.Url(path)), "agent", {}, 0);
    }
    // The downloads may finish in any order. Waiting by index is enough, since a finish that came
    // earlier is already recorded.
    for (int i = 0; i < kDownloads; ++i) {
        ASSERT_TRUE(WaitFor([&] { return !observers[i]->Finishes().empty(); })) << "download " << i;
        const auto finish = observers[i]->Finishes()[0];
        EXPECT_EQ(finish.result.code, 0) << "download " << i;
        EXPECT_TRUE(ReadFile(finish.result.filename) == Body(600000 + 1000 * i)) << "download " << i;
    }
    EXPECT_EQ(m_pool->StartedCount(), 1);
}

// The two settings of SetAutoRemoveTemporaryFiles under test; the name becomes the ending of the
// test's name.
struct DestroyCase {
    const char* name;
    bool autoRemove;
};

// The base is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in Test a second time.
class WriterThreadPoolDestroyTest : public WriterThreadPoolTest, public testing::WithParamInterface<DestroyCase> {};

// The body stalls after a few bytes, which Qt's file buffer still holds when the downloader goes.
TEST_P(WriterThreadPoolDestroyTest, TheFileIsClosedWhenTheDestructorReturns)
{
    const QByteArray body = Body(200000);
    constexpr int kSent = 5000; // well below the file's buffer, so nothing reached the disk yet
    HttpResponse stalled = HttpResponse::Ok(body.toStdString());
    stalled.end = HttpResponse::End::Stall;
    // The server stops after 5000 of 200000 bytes, so the downloader is destroyed in the middle of
    // its transfer.
    stalled.endAfterBytes = kSent;
    m_server.On("/kept.bin", stalled);

    RecordingObserver observer;
    auto downloader = Pooled(observer);
    downloader->SetAutoRemoveTemporaryFiles(GetParam().autoRemove);
    downloader->Download(QUrl(m_server.Url("/kept.bin")), "agent", {}, 0);
    FileWriterQt& writer = DownloaderQtTestPeer::Writer(*downloader);
    // Bytes handled by the writer, not merely received: from here on all 5000 are in the file
    // object, and only closing it is left to bring them to disk.
    ASSERT_TRUE(WaitFor([&] { return writer.GetHandledBytes() >= kSent; })) << "the first bytes never arrived";
    // Copied now, because the writer goes with the downloader.
    const QString path = writer.GetFileName();
    ASSERT_FALSE(path.isEmpty());

    downloader.reset();
    EXPECT_TRUE(observer.Finishes().empty()) << "destruction reports nothing";
    if (!GetParam().autoRemove) {
        // Read at once, without waiting. If the destructor only queued the close on the shared
        // thread, the file could still be short here.
        EXPECT_TRUE(ReadFile(path) == body.left(kSent)) << "kept file holds " << QFileInfo(path).size() << " bytes";
        // A kept file is the caller's to delete, so the test does it and the last check can be the
        // same for both cases. rmdir removes only an empty directory, so another file left beside
        // it would show up there.
        QFile::remove(path);
        QDir().rmdir(QFileInfo(path).absolutePath());
    }
    m_pool.reset(); // the last lease is gone already; this is the pool's end
    EXPECT_EQ(EntriesBelow(m_tmp.path()), QStringList());
}

INSTANTIATE_TEST_SUITE_P(AutoRemove, WriterThreadPoolDestroyTest,
                         testing::Values(DestroyCase{"Kept", false}, DestroyCase{"Removed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens a gate from another thread after the test's bound, so a wrong wait fails instead of hanging.
class GateWatchdog {
public:
    // The thread waits for Stop or for the time limit, whichever is first, and opens the gate in
    // both cases. Only the second sets m_fired.
    explicit GateWatchdog(Brenvik::Test::WriterGate& gate)
        : m_thread([this, &gate] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // wait_for with a predicate returns false only if the time is over and m_stop is
              // still unset, so an early wake-up does not count as firing.
              if (!m_cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return m_stop; }))
                  m_fired = true;
              gate.Open();
          })
    {}
    ~GateWatchdog() { Stop(); }
    // Can be called more than once: after the first join the thread is no longer joinable, and the
    // destructor's call passes over it.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex, so the change cannot fall between the thread's test of m_stop
            // and its going to sleep, where the notification would be lost.
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Fired() const { return m_fired.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::atomic<bool> m_fired{false};
    // Declared last on purpose: the thread starts within the constructor and uses the members
    // above, which have to exist by then.
    std::thread m_thread;
};

TEST_F(WriterThreadPoolTest, DestroyingADownloaderDoesNotWaitForAnotherDownloadsSlowWrite)
{
    const QByteArray slowBody = Body(300000);
    m_server.On("/slow.bin", HttpResponse::Ok(slowBody.toStdString()));
    // A different body that stops after 1000 bytes, so the second download is still open when it
    // is destroyed.
    HttpResponse stalled = HttpResponse::Ok(std::string(100000, 'b'));
    stalled.end = HttpResponse::End::Stall;
    stalled.endAfterBytes = 1000;
    m_server.On("/other.bin", stalled);

    m_pool = std::make_shared<WriterThreadPool>(1); // so that both downloads write on one thread
    RecordingObserver slowObserver;
    RecordingObserver otherObserver;
    auto slow = Pooled(slowObserver);
    auto other = Pooled(otherObserver);
    Brenvik::Test::WriterGate gate;
    // Declared after the gate and both downloaders, so it is destroyed first. If an assertion
    // leaves the test early, the gate is opened before a downloader's destructor could wait for
    // the held write.
    GateWatchdog watchdog(gate);
    // The slow download's writer is held inside a write: its chunks pile up behind it.
    gate.Block(DownloaderQtTestPeer::Writer(*slow));
    // Started after the gate is in place and before the other download, so that the held write is
    // ahead of the other one's chunks.
    slow->Download(QUrl(m_server.Url("/slow.bin")), "agent", {}, 0);
    other->Download(QUrl(m_server.Url("/other.bin")), "agent", {}, 0);
    ASSERT_TRUE(WaitFor([&] { return DownloaderQtTestPeer::Backlog(*slow) > 0; })) << "the slow one got no data";
    // 1000 bytes is all that the server sends for this one, so its whole data is now queued on the
    // thread that the slow write occupies.
    ASSERT_TRUE(WaitFor([&] { return DownloaderQtTestPeer::Backlog(*other) >= 1000; }))
        << "the other one's chunks were never queued behind the held write";

    other.reset();
    // The gate is still shut here unless the watchdog opened it, so an unfired watchdog proves
    // that the destructor returned while the write was held.
    EXPECT_FALSE(watchdog.Fired()) << "the destructor waited until the held write was let go";

    // The watchdog's thread opens the gate once more when it is stopped at the end of the test.
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return !slowObserver.Finishes().empty(); }));
    EXPECT_EQ(slowObserver.Finishes()[0].result.code, 0);
    EXPECT_TRUE(ReadFile(slowObserver.Finishes()[0].result.filename) == slowBody) << "every chunk, in order";
}

// --- A thread the system refuses ------------------------------------------------------------------

std::atomic<int> g_startsToRefuse{0};
// The start function is passed as a plain function address and cannot carry state, so its counters
// are globals. They are atomic, and each test sets them before it makes its downloader.
std::atomic<int> g_refused{0};
bool RefuseSomeStarts(QThread& thread)
{
    // fetch_sub returns the value before the subtraction. With 1 set, the first call sees 1 and
    // refuses, the second sees 0 and starts the thread; later calls see negative numbers and start
    // as well.
    if (g_startsToRefuse.fetch_sub(1) > 0) {
        ++g_refused;
        return false;
    }
    return WriterThreadPool::StartLowestPriority(thread);
}

// A combination of downloader type and number of refused starts. The name becomes the ending of
// the test's name.
struct RefusalCase {
    const char* name;
    bool resumable;
    int refusals; // 1: only the lease's start; 2: Download's second try as well
};

class WriterThreadRefusalTest : public WriterThreadPoolTest, public testing::WithParamInterface<RefusalCase> {
protected:
    void SetUp() override
    {
        WriterThreadPoolTest::SetUp();
        // Both start functions are replaced whatever the parameter, so SetUp and TearDown need no
        // case of their own.
        m_oldDefault = DownloaderQtTestPeer::Swap(&RefuseSomeStarts);
        m_oldResumable = ResumableDownloaderQtTestPeer::Swap(&RefuseSomeStarts);
    }
    void TearDown() override
    {
        // The real functions come back first: they are static, and later tests in this process
        // would otherwise start their threads through the refusing one.
        DownloaderQtTestPeer::Swap(m_oldDefault);
        ResumableDownloaderQtTestPeer::Swap(m_oldResumable);
        WriterThreadPoolTest::TearDown();
    }

    std::unique_ptr<IDownloader> Make(RecordingObserver& observer)
    {
        if (GetParam().resumable)
            return std::make_unique<ResumableDownloaderQt>(&observer, m_checker, ResumableDownloaderOptions{}, m_pool,
                                                           nullptr);
        return Pooled(observer);
    }

    WriterThreadPool::StartFunc m_oldDefault = nullptr;
    WriterThreadPool::StartFunc m_oldResumable = nullptr;
};

TEST_P(WriterThreadRefusalTest, ARefusedThreadFailsTheDownloadOnceOrIsAskedForAgain)
{
    const QByteArray body = Body(70000);
    m_server.On("/r/file.bin", HttpResponse::Ok(body.toStdString()));
    // Set before Make, so that a start asked for by the constructor would be counted too.
    g_startsToRefuse = GetParam().refusals;
    g_refused = 0;
    RecordingObserver observer;
    auto downloader = Make(observer);
    // Set after Make because it needs the downloader. The reason is thus taken while the finish is
    // being reported and stored beside it in the observer.
    observer.reasonOfFinish = [&] { return dynamic_cast<IDownloadReasonSource&>(*downloader).FinishReason(); };

    const QUrl url(m_server.Url("/r/file.bin"));
    downloader->Download(url, "agent", {}, 0);
    // One refusal leaves the second try to succeed and the file is written; two use up both tries
    // and the download fails.
    const bool written = GetParam().refusals < 2;
    if (written) {
        ASSERT_TRUE(WaitFor([&] { return !observer.Finishes().empty(); }));
    } else {
        // No wait here, in contrast to the other branch: without a thread to write on, the failure
        // is reported from within Download itself.
        ASSERT_EQ(observer.Finishes().size(), 1u) << "reported before Download returns";
    }
    // A second finish, should one be queued, would arrive here and break the count below.
    Brenvik::Test::DrainEvents();
    // Shows that every planned refusal was used, so the case really took the path that its name
    // says.
    EXPECT_EQ(g_refused.load(), GetParam().refusals);
    const auto finishes = observer.Finishes();
    ASSERT_EQ(finishes.size(), 1u) << "reported once";
    EXPECT_EQ(finishes[0].url, url);
    if (written) {
        EXPECT_EQ(finishes[0].result.code, 0);
        EXPECT_TRUE(ReadFile(finishes[0].result.filename) == body);
    } else {
        // Code 4 with the FileError category: to the host, a missing writer thread looks like a
        // file that could not be written.
        EXPECT_EQ(finishes[0].result.code, 4);
        EXPECT_EQ(finishes[0].reason.category, DownloadReason::Category::FileError);
        EXPECT_NE(finishes[0].reason.message.indexOf("thread"), -1) << finishes[0].reason.message.toStdString();
        EXPECT_TRUE(m_server.Requests().empty()) << "no request without a writer to take its body";
    }
    downloader.reset(); // a thread that never ran is not waited for
    EXPECT_EQ(m_pool->StartedCount(), written ? 1 : 0) << "the second try starts the leased thread";
    EXPECT_EQ(m_pool->ThreadCount(), written ? 1 : 0) << "the pool keeps no thread it could not start";
}

INSTANTIATE_TEST_SUITE_P(Refusals, WriterThreadRefusalTest,
                         testing::Values(RefusalCase{"DefaultRefusedTwice", false, 2},
                                         RefusalCase{"DefaultLeaseRefusedOnly", false, 1},
                                         RefusalCase{"ResumableRefusedTwice", true, 2},
                                         RefusalCase{"ResumableLeaseRefusedOnly", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Through the manager ------------------------------------------------------------------------

// One download after another, as a program with a limit on parallel downloads runs them: the next
// starts from the completion of the last, which then ends with a queued cancel.
TEST_F(WriterThreadPoolTest, SequentialDownloadsOfTheManagerReuseThreadsAndLeaveNoDirectory)
{
    m_pool.reset(); // the manager's default downloaders use the manager's environment
    constexpr int kDownloads = 60;
    // Each body is one byte longer than the one before, 16384 to 16443 bytes, so the handler can
    // tell a file that belongs to another download.
    for (int i = 0; i < kDownloads; ++i)
        m_server.On("/seq/" + std::to_string(i) + ".bin", HttpResponse::Ok(Body(16384 + i).toStdString()));
    auto manager = std::make_unique<DownloadManager>(
        m_checker, std::make_shared<Brenvik::Test::FixedCustomizationManager>("Writer/1.0"));
    int done = 0;
    int written = 0;
    // Weak, so that the test does not itself keep the environment alive and can see at the end
    // whether anything else does.
    std::weak_ptr<TransferEnvironment> environment = manager->GetTransferEnvironment();
    // Transfer threads divide the writer threads among themselves, each with one at least.
    const TransferSettings settings = manager->GetTransferEnvironment()->Settings();
    // For example, 2 writer threads shared by 4 transfer threads still make 4, one for each, while
    // 6 writer threads for 4 stay 6.
    const int mostThreads = std::max(settings.writerThreads, settings.transferThreads);
    int started = -1;
    // The handler refers to locals of the test, so the manager is destroyed by hand further down,
    // while they still exist.
    QObject::connect(manager.get(), &DownloadManager::DownloadComplete,
                     [&](int code, const QUrl& url, const QString& filename) {
                         // Here `done` is still the index of the download that has just completed,
                         // so it gives the expected length. The file is read before the cancel is
                         // queued.
                         written += code == 0 && ReadFile(filename) == Body(16384 + done) ? 1 : 0;
                         // Queued, so the cancel runs only after this handler has returned. The
                         // url is captured by value because the signal's argument may be gone by
                         // then.
                         QMetaObject::invokeMethod(
                             manager.get(), [&, url] { manager->Cancel(url); }, Qt::QueuedConnection);
                         // Counts first and then uses the new value as the next index: after the
                         // first completion `done` is 1 and /seq/1.bin starts; at 60 nothing more
                         // is started.
                         if (++done < kDownloads) {
                             manager->Download(QUrl(m_server.Url("/seq/" + std::to_string(done) + ".bin")));
                             return;
                         }
                         // Read in the last completion, while the manager still holds its
                         // environment. If this is never reached, `started` stays -1 and the lower
                         // bound below fails.
                         if (const auto alive = environment.lock())
                             started = alive->WriterThreadsStarted();
                     });
    manager->Download(QUrl(m_server.Url("/seq/0.bin")));
    // A limit of its own, since it has to cover 60 downloads that run one after another.
    ASSERT_TRUE(WaitFor([&] { return done == kDownloads; }, 120000)) << done << " of " << kDownloads;
    EXPECT_EQ(written, kDownloads);
    // Each download overlaps the one before it, and on a slow machine also one still waiting to be
    // disposed of; a thread each would be one per download.
    EXPECT_GE(started, 1);
    EXPECT_LE(started, mostThreads) << "threads started for " << kDownloads << " downloads";

    manager.reset();
    // Comes right after the reset, so neither the manager nor a downloader still to be disposed of
    // may hold the environment any longer.
    EXPECT_TRUE(environment.expired()) << "the manager's environment outlived it and its downloaders";
    EXPECT_EQ(EntriesBelow(m_tmp.path()), QStringList()) << "directories left once the manager is gone";
    // Waited for, unlike the two checks above, because the system may list a thread for a moment
    // after it has finished its work.
    EXPECT_TRUE(WaitFor([&] { return PoolThreadsAlive() == 0; })) << PoolThreadsAlive() << " threads left";
}

} // namespace
} // namespace Brenvik::Util
