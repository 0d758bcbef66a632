// The manager's record of each download, its list model and its Qt-facing controls: first against
// downloaders the test drives (one that tells its status, one that tells nothing beyond the
// required interface), then against the library's two downloaders and a loopback server.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadListModel.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/IDownloadStatusSource.h"
#include "DownloadManager/IResumeStateSource.h"
#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrintQString.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"

#include <QAbstractItemModelTester>
#include <QMetaMethod>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Brenvik::Util::DownloadListModel;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::DownloadRecord;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;
using Brenvik::Util::IDownloadStatusSource;
using Phase = IDownloadStatusSource::Phase;
namespace FinishCode = Brenvik::Util::FinishCode;
namespace ResultCode = Brenvik::Util::ResultCode;

// A downloader the test drives: it reports only when told. Owned by the manager, used on the test's
// thread; the test keeps a raw pointer, valid until `gone` is set.
class DrivenDownloader : public IDownloader {
public:
    // Neither pointer is owned: the observer and the flag must both outlive the downloader,
    // because the destructor still writes through the flag.
    explicit DrivenDownloader(IDownloadObserver* observer, bool* gone) : m_observer(observer), m_gone(gone) {}
    ~DrivenDownloader() override { *m_gone = true; }

    qint64 GetDownloadedSize() override { return size; }
    void SetAutoRemoveTemporaryFiles(bool) override {}
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc&) override {}
    // Pausing and resuming here send nothing to the observer; the counters let a test tell whether
    // the manager passed the request on.
    void Pause() override { ++pauses; }
    void Resume() override { ++resumes; }
    // Silent unless the test asks otherwise, so the manager has to report the cancellation itself.
    // With `reportCancelInside` set, the finish event reaches the observer while the manager's own
    // Cancel is still on the stack.
    void Cancel() override
    {
        if (reportCancelInside)
            Finish(ResultCode::Cancelled, QString());
    }
    void Abort() override {}
    // Starts nothing. The URL is kept because Progress and Finish send it back with their events,
    // so Download has to come before either of them.
    void Download(const QUrl& url, const QString& userAgent, const QString&, std::time_t) override
    {
        m_url = url;
        this->userAgent = userAgent;
    }

    // The event carries a fraction and no byte count; the bytes are read separately through
    // GetDownloadedSize.
    void Progress(double fraction) { m_observer->Update(IDownloadObserver::ProgressEvent, std::make_pair(m_url, fraction)); }
    // Delivered synchronously: by the time this returns, the observer has handled the ending, so
    // tests may check the record on the next line. The modification time is in seconds and
    // defaults to 0.
    void Finish(int code, const QString& file, long long mtime = 0)
    {
        m_observer->Update(IDownloadObserver::FinishEvent, std::make_pair(m_url, IDownloader::Result{code, mtime, file}));
    }

    // Set this before calling Progress, or an observer that asks for the size in answer to the
    // event gets the old value.
    qint64 size = 0;
    int pauses = 0;
    int resumes = 0;
    bool reportCancelInside = false;
    QString userAgent;

private:
    IDownloadObserver* m_observer;
    bool* m_gone;
    QUrl m_url;
};

// The same, also telling its status and resume state as a downloader that can pause does.
class DrivenStatusDownloader : public DrivenDownloader,
                               public IDownloadStatusSource,
                               public Brenvik::Util::IResumeStateSource {
public:
    using DrivenDownloader::DrivenDownloader;

    Status CurrentStatus() const override { return status; }
    // Holds a single callback; a later call replaces the earlier one.
    void SetStatusChangedCallback(std::function<void()> changed) override { m_changed = std::move(changed); }
    int Attempts() const override { return attempts; }
    // Resuming from 0 with an empty validator describes a download that starts from its first
    // byte.
    qint64 ResumedFrom() const override { return 0; }
    QString ResumeValidator() const override { return QString(); }

    // The base call only counts. Enter then runs the callback before Pause returns, so the paused
    // state can be read as soon as the manager's request comes back.
    void Pause() override
    {
        DrivenDownloader::Pause();
        Enter(Phase::Paused);
    }
    void Resume() override
    {
        DrivenDownloader::Resume();
        Enter(Phase::Connecting);
    }
    void Download(const QUrl& url, const QString& agent, const QString& file, std::time_t time) override
    {
        DrivenDownloader::Download(url, agent, file, time);
        // Set before Enter, whose callback may read the attempt count at once and would otherwise
        // find the old one.
        attempts = 1;
        Enter(Phase::Connecting);
    }
    // Both fields are written before the callback runs, so a reader never sees a new phase with an
    // old retry time. As the time defaults to an invalid one, entering a phase without it also
    // clears what an earlier wait left behind.
    void Enter(Phase phase, QDateTime nextAttemptAt = {})
    {
        status.phase = phase;
        status.nextAttemptAt = nextAttemptAt;
        if (m_changed)
            m_changed();
    }
    // Stores the numbers first and then tells of them. The status callback runs only on the change
    // to Receiving; further bytes are announced by Progress alone. For example, 250 of 1000 gives
    // the fraction 0.25, while a total of -1 gives 0.0 and avoids a meaningless negative fraction.
    void Bytes(qint64 received, qint64 total)
    {
        size = received;
        status.bytesReceived = received;
        status.bytesTotal = total;
        if (status.phase != Phase::Receiving)
            Enter(Phase::Receiving);
        Progress(total > 0 ? double(received) / double(total) : 0.0);
    }

    // A total of -1 stands for unknown and stays until Bytes is given a real one.
    Status status{Phase::Idle, 0, -1, {}, true};
    int attempts = 0;

private:
    std::function<void()> m_changed;
};

// The test parameter: whether the downloader handed to the manager also implements the status and
// resume interfaces.
enum class Kind { Status, Plain };

// Test names in googletest may hold only letters, digits and underscores, hence the joined words.
std::string KindName(const testing::TestParamInfo<Kind>& info)
{
    return info.param == Kind::Status ? "StatusSource" : "RequiredInterfaceOnly";
}

// Wires a manager to driven downloaders. Events run on the test's thread, from the test through
// the downloader into the manager and out through its signals to the spies, so most checks need no
// waiting.
class RecordTest : public testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        manager = std::make_unique<DownloadManager>(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                                    std::make_shared<Brenvik::Test::FixedCustomizationManager>("agent"));
        // Runs when the manager needs a downloader and leaves the fixture's pointers on the newest
        // one. A test with several downloads must save the earlier pointer before it starts the
        // next.
        manager->SetCustomCreateDownloader([this](IDownloadObserver* observer, const auto&) -> std::unique_ptr<IDownloader> {
            // One flag serves every downloader of the test. Creating one clears it, and the
            // destruction of any of them sets it, so it speaks for a particular downloader only
            // while a single one is in play.
            gone = false;
            if (GetParam() == Kind::Status) {
                auto created = std::make_unique<DrivenStatusDownloader>(observer, &gone);
                // The raw pointers are taken before the return hands ownership to the manager.
                statusDownloader = created.get();
                downloader = created.get();
                return created;
            }
            auto created = std::make_unique<DrivenDownloader>(observer, &gone);
            // Cleared so that Receive takes the plain path and does not use a pointer of the other
            // kind.
            statusDownloader = nullptr;
            downloader = created.get();
            return created;
        });
        // This spy makes RecordChanged a signal with a receiver, which changes when the manager
        // reads the downloader; RecordIsCurrentWithoutReceivers drops it for that reason.
        records = std::make_unique<QSignalSpy>(manager.get(), &DownloadManager::RecordChanged);
        completes = std::make_unique<QSignalSpy>(manager.get(), &DownloadManager::DownloadComplete);
    }

    // Bytes as the downloader kind reports them.
    void Receive(qint64 received, qint64 total)
    {
        if (statusDownloader) {
            statusDownloader->Bytes(received, total);
            return;
        }
        // The size goes in first, since the progress event that follows carries only the fraction.
        downloader->size = received;
        downloader->Progress(total > 0 ? double(received) / double(total) : 0.0);
    }

    // The states in order of emission with neighbouring repeats folded: Connecting, Receiving,
    // Receiving, Finished becomes Connecting, Receiving, Finished. A state that is left and
    // entered again is kept twice, so an unwanted return to it would show.
    std::vector<DownloadRecord::State> StatesSeen() const
    {
        std::vector<DownloadRecord::State> states;
        for (const QList<QVariant>& args : *records) {
            const auto state = args.at(0).value<DownloadRecord>().state;
            if (states.empty() || states.back() != state)
                states.push_back(state);
        }
        return states;
    }

    // Never contacted in these tests: the driven downloaders only store the URL and send it back.
    const QUrl url{"http://host.test/dir/file.bin"};
    std::unique_ptr<DownloadManager> manager;
    DrivenDownloader* downloader = nullptr;
    // Null when the parameter is Kind::Plain, so it doubles as the test for which kind is running.
    DrivenStatusDownloader* statusDownloader = nullptr;
    bool gone = false;
    std::unique_ptr<QSignalSpy> records;
    std::unique_ptr<QSignalSpy> completes;
};

INSTANTIATE_TEST_SUITE_P(Downloaders, RecordTest, testing::Values(Kind::Status, Kind::Plain), KindName);

TEST_P(RecordTest, FollowsTheDownloadFromStartThroughBytesToItsFile)
{
    manager->Download(url);
    DownloadRecord record = manager->Record(url);
    // Ids of real records are above 0; a URL without a record reads as id 0.
    EXPECT_GT(record.id, 0);
    EXPECT_EQ(record.url, url);
    EXPECT_EQ(record.state, DownloadRecord::Connecting);
    EXPECT_EQ(record.bytesTotal, -1);
    // Without a total there is no fraction to give, and -1 keeps that apart from a download
    // standing at 0 percent.
    EXPECT_EQ(record.progress(), -1.0);

    Receive(250, 1000);
    record = manager->Record(url);
    EXPECT_EQ(record.state, DownloadRecord::Receiving);
    EXPECT_EQ(record.bytesReceived, 250);
    // Only a downloader that tells its status knows the total; the other gives its fraction.
    EXPECT_EQ(record.bytesTotal, GetParam() == Kind::Status ? 1000 : -1);
    // Both kinds arrive at 0.25: one tells 250 of 1000, the other sends the fraction itself.
    EXPECT_DOUBLE_EQ(record.progress(), 0.25);

    // The total is lost halfway, so the record must drop the 1000 it had and fall back to unknown.
    Receive(600, -1);
    // A downloader that tells no status is asked for its size at most four times a second.
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return manager->Record(url).bytesReceived == 600; }));
    record = manager->Record(url);
    EXPECT_EQ(record.bytesTotal, -1);
    // With no total there is nothing left to count down, so the time is unknown too.
    EXPECT_EQ(record.timeRemaining, -1);

    QTemporaryDir dir;
    const QString file = dir.filePath("file.bin");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // As many bytes as were last reported, so the finished record's 600 agrees with the file on
    // disk.
    out.write(QByteArray(600, 'x'));
    out.close();
    downloader->Finish(ResultCode::Written, file, 1700000000);
    record = manager->Record(url);
    EXPECT_EQ(record.state, DownloadRecord::Finished);
    EXPECT_EQ(record.file, file);
    EXPECT_EQ(record.bytesReceived, 600);
    // The number passed to Finish is read as seconds since the Unix epoch in UTC, not in local
    // time.
    EXPECT_EQ(record.serverModified, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC));
    // The plain downloader tells no attempt count, yet its record must show 1 as well.
    EXPECT_EQ(record.attempts, 1);
    EXPECT_EQ(record.reasonCategory(), "none");

    // Each new state went out; the last record emitted is the final one, before DownloadComplete.
    EXPECT_EQ(StatesSeen(), (std::vector<DownloadRecord::State>{DownloadRecord::Connecting, DownloadRecord::Receiving,
                                                                 DownloadRecord::Finished}));
    ASSERT_EQ(completes->count(), 1);
    EXPECT_EQ(records->last().at(0).value<DownloadRecord>().file, file);
}

// With nobody connected to RecordChanged the manager asks the downloader nothing until the record
// is read; the record read is as current as with a receiver.
TEST_P(RecordTest, RecordIsCurrentWithoutReceivers)
{
    // Disconnects only the RecordChanged spy; the one on DownloadComplete stays.
    records.reset();
    manager->Download(url);
    Receive(250, 1000);
    EXPECT_EQ(manager->Record(url).bytesReceived, 250);
    EXPECT_EQ(manager->Record(url).state, DownloadRecord::Receiving);
    // The second read must fetch again: a value kept from the first read would still say 250.
    Receive(700, 1000);
    EXPECT_EQ(manager->Record(url).bytesReceived, 700);

    QTemporaryDir dir;
    QFile out(dir.filePath("file.bin"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The last report was 700 bytes, but the file holds 1000. The finished record must show 1000
    // for both received and total, even with the plain downloader, which never told a total.
    out.write(QByteArray(1000, 'x'));
    out.close();
    downloader->Finish(ResultCode::Written, out.fileName());
    const DownloadRecord record = manager->Record(url);
    EXPECT_EQ(record.state, DownloadRecord::Finished);
    EXPECT_EQ(record.bytesReceived, 1000);
    EXPECT_EQ(record.bytesTotal, 1000);
    // QList's value() gives a default record when the list is empty, so a missing entry fails the
    // comparison and does not crash the test.
    EXPECT_EQ(manager->Records().value(0).bytesReceived, 1000);
}

TEST_P(RecordTest, PauseIsAnsweredAndShownOnlyWhereTheDownloaderCanPause)
{
    manager->Download(url);
    Receive(100, 1000);
    const bool canPause = GetParam() == Kind::Status;
    EXPECT_EQ(manager->CanPause(url), canPause);
    // The return value says whether the pause was accepted. For the plain kind it must be false
    // with the downloader left alone, otherwise the host would show a pause that never took
    // effect.
    EXPECT_EQ(manager->RequestPause(url), canPause);
    EXPECT_EQ(downloader->pauses, canPause ? 1 : 0) << "a download that cannot pause was asked to";
    EXPECT_EQ(manager->Record(url).state, canPause ? DownloadRecord::Paused : DownloadRecord::Receiving);
    EXPECT_EQ(manager->Record(url).canPause, canPause);

    if (statusDownloader) {
        const QDateTime next = QDateTime::currentDateTimeUtc().addSecs(5);
        // Resume brings the downloader back to Connecting; from there the test plays a failed
        // attempt that waits five seconds for its next try.
        manager->Resume(url);
        statusDownloader->Enter(Phase::WaitingToRetry, next);
        EXPECT_EQ(manager->Record(url).state, DownloadRecord::WaitingToRetry);
        EXPECT_EQ(manager->Record(url).nextAttemptAt, next);
        statusDownloader->attempts = 2;
        // The phase is WaitingToRetry, so Bytes goes through Enter without a time. That both moves
        // the record to Receiving and clears the retry time checked below.
        statusDownloader->Bytes(400, 1000);
        EXPECT_EQ(manager->Record(url).state, DownloadRecord::Receiving);
        EXPECT_FALSE(manager->Record(url).nextAttemptAt.isValid());
        EXPECT_EQ(manager->Record(url).attempts, 2);
    }
    downloader->Finish(ResultCode::NetworkFailure, QString());
    EXPECT_FALSE(manager->CanPause(url)) << "an ended download";
    EXPECT_FALSE(manager->RequestPause(url));
}

// How each ending leaves the record, and that the host hears of it exactly once.
struct Ending {
    const char* name;
    // Brings the running download to its end. The downloader reference is sure to be valid only on
    // entry, since ending a download may let the manager destroy it.
    std::function<void(DownloadManager&, DrivenDownloader&, const QUrl&)> end;
    DownloadRecord::State state;
    int finishCode;
};

// Runs the endings one after another on the same URL, so each round also checks that a download
// can start again over an ended record.
TEST_P(RecordTest, EveryEndingIsReportedOnceWithItsState)
{
    const std::vector<Ending> endings = {
        {"network failure", [](auto&, auto& d, auto&) { d.Finish(ResultCode::NetworkFailure, QString()); },
         DownloadRecord::Failed, FinishCode::NetworkFailure},
        {"file failure", [](auto&, auto& d, auto&) { d.Finish(ResultCode::LocalFailure, QString()); },
         DownloadRecord::Failed, FinishCode::FileFailure},
        {"cancel reported by the downloader inside Cancel",
         [](auto& m, auto& d, auto& u) {
             // The report now comes from within the manager's Cancel. The manager must not add one
             // of its own on top, and the next case needs the opposite: there it has to supply the
             // missing one.
             d.reportCancelInside = true;
             m.Cancel(u);
         },
         DownloadRecord::Cancelled, FinishCode::Cancelled},
        {"cancel the downloader does not report", [](auto& m, auto&, auto& u) { m.Cancel(u); },
         DownloadRecord::Cancelled, FinishCode::Cancelled},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        // Emptied so that the count of 1 and the entry at index 0 belong to this ending. The
        // record spy is left to grow, as only its last entry is read.
        completes->clear();
        manager->Download(url);
        Receive(10, 100);
        ending.end(*manager, *downloader, url);
        ASSERT_EQ(completes->count(), 1);
        EXPECT_EQ(completes->at(0).at(0).toInt(), ending.finishCode);
        const DownloadRecord record = manager->Record(url);
        EXPECT_EQ(record.state, ending.state);
        // An ended download must not go on showing the speed of its last bytes.
        EXPECT_EQ(record.rate, 0);
        EXPECT_TRUE(record.file.isEmpty());
        EXPECT_FALSE(record.reasonMessage().isEmpty());
        EXPECT_EQ(records->last().at(0).value<DownloadRecord>().state, ending.state);
        // A late report from the cancelled downloader reaches nobody.
        if (!gone && ending.state == DownloadRecord::Cancelled)
            downloader->Finish(ResultCode::Cancelled, QString());
        EXPECT_EQ(completes->count(), 1);
        manager->Cancel(url);
    }
}

// Cancel on a finished download serves as a release: it lets the task go but must leave the state
// at Finished, send no second DownloadComplete and log no cancellation.
TEST_P(RecordTest, ReleasingAFinishedDownloadIsNoCancellation)
{
    Brenvik::Test::LogCapture log;
    manager->Download(url);
    downloader->Finish(ResultCode::Written, "/tmp/x/file.bin");
    ASSERT_EQ(completes->count(), 1);
    manager->Cancel(url);
    EXPECT_EQ(completes->count(), 1);
    EXPECT_EQ(manager->Record(url).state, DownloadRecord::Finished);
    EXPECT_FALSE(log.Contains(google::GLOG_INFO, "Download canceled"));
    // The downloader need not be destroyed by the time Cancel returns, so the flag is waited for
    // and not checked at once.
    ASSERT_TRUE(Brenvik::Test::WaitFor([this] { return gone; })) << "the released downloader was not destroyed";
}

TEST_P(RecordTest, BytesAreCoalescedAndTheLastValueStillArrives)
{
    manager->Download(url);
    // Drops the records sent while connecting, so that the limit below counts only the burst.
    records->clear();
    QElapsedTimer clock;
    clock.start();
    for (qint64 bytes = 1; bytes <= 200; ++bytes)
        Receive(bytes * 10, 10000);
    // Read before the count is checked, because the allowance grows with time. A burst of 100 ms
    // allows 2 + 0 records and one of 600 ms allows 2 + 2, since the division drops the remainder.
    const qint64 elapsedMs = clock.elapsed();
    // One for the state change to receiving, then at most one per quarter second that passed.
    EXPECT_LE(records->count(), 2 + elapsedMs / 250);
    // The 200th report, 2000 bytes, usually falls inside a quarter second that has already had its
    // record. No further report follows, so the manager must send it later by itself. The
    // emptiness check keeps last() off an empty list.
    ASSERT_TRUE(Brenvik::Test::WaitFor([this] {
        return !records->isEmpty() && records->last().at(0).value<DownloadRecord>().bytesReceived == 2000;
    })) << "the last bytes were never emitted";
    EXPECT_EQ(manager->Record(url).bytesReceived, 2000);
}

TEST_P(RecordTest, DestinationDirectoryReceivesTheFileUnderAFreeName)
{
    QTemporaryDir work;
    // Only the path is made here; the directory does not exist until the manager creates it for
    // the first file.
    const QString destination = work.filePath("saved");
    const auto finishWith = [&](const QString& name) {
        // The count of completed downloads gives tmp-0, tmp-1 and tmp-2, so two sources can share
        // the name report.pdf without colliding before the move.
        const QString source = work.filePath(QString("tmp-%1").arg(completes->count()));
        QDir().mkpath(source);
        QFile out(source + "/" + name);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("data");
        out.close();
        manager->DownloadTo(url, destination);
        // The move happens inside this call: on the next line the source must already be gone, and
        // the signal must already carry the new path.
        downloader->Finish(ResultCode::Written, out.fileName());
        EXPECT_FALSE(QFileInfo::exists(out.fileName())) << "moved, not copied";
        return completes->last().at(2).toString();
    };
    // The three calls build on each other. The first name is free, the second finds it taken and
    // gets a number before the extension, and the third is a reserved device name on Windows,
    // which an underscore in front makes usable.
    EXPECT_EQ(finishWith("report.pdf"), destination + "/report.pdf");
    EXPECT_EQ(finishWith("report.pdf"), destination + "/report (1).pdf") << "an existing file was overwritten";
    EXPECT_EQ(finishWith("con.txt"), destination + "/_con.txt");
    EXPECT_EQ(manager->Record(url).file, destination + "/_con.txt");
    EXPECT_EQ(completes->last().at(0).toInt(), FinishCode::FileAvailable);
    QFile kept(destination + "/report.pdf");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "data");
    // The file is the host's: the task went with the placement.
    ASSERT_TRUE(Brenvik::Test::WaitFor([this] { return gone; }));
}

TEST_P(RecordTest, ModelHasARowPerUrlAndKeepsItOnRestart)
{
    DownloadListModel model(manager.get());
    // Checks the model's signals and indexes on each change and aborts on the first breach, so a
    // wrong row insertion fails even where no expectation looks.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    const QUrl second("http://host.test/second.bin");

    manager->Download(url);
    // Saved because the next Download moves `downloader` on to the second URL's.
    DrivenDownloader* first = downloader;
    manager->Download(second);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(model.rowOf(second), 1);
    // Goes to the newest downloader, that of the second URL, so row 1 must change.
    Receive(50, 100);
    const QModelIndex row1 = model.index(1);
    EXPECT_EQ(row1.data(DownloadListModel::BytesReceivedRole).toLongLong(), 50);
    EXPECT_EQ(row1.data(DownloadListModel::StateRole).value<DownloadRecord::State>(), DownloadRecord::Receiving);
    EXPECT_GE(changed.count(), 1);

    // Row 0 must take the failure although the other download is the newer one: rows are found by
    // URL, not by the order of events.
    first->Finish(ResultCode::NetworkFailure, QString());
    EXPECT_EQ(model.index(0).data(DownloadListModel::StateRole).value<DownloadRecord::State>(), DownloadRecord::Failed);
    EXPECT_FALSE(model.index(0).data(DownloadListModel::ReasonRole).toString().isEmpty());

    const int firstId = model.index(0).data(DownloadListModel::IdRole).toInt();
    manager->Download(url);
    EXPECT_EQ(model.rowCount(), 2) << "a restart added a row";
    // A restart is a new download with a new id, shown in the row its URL already had. A view
    // therefore keeps its place, while an id held from before no longer matches.
    EXPECT_NE(model.index(0).data(DownloadListModel::IdRole).toInt(), firstId);
    EXPECT_EQ(model.index(0).data(DownloadListModel::StateRole).value<DownloadRecord::State>(), DownloadRecord::Connecting);

    // A model made later starts with the rows there are.
    DownloadListModel late(manager.get());
    EXPECT_EQ(late.rowCount(), 2);
    // Views look roles up by these names, so renaming or dropping one would break them without a
    // compile error.
    const QHash<int, QByteArray> roles = late.roleNames();
    for (const char* name : {"id", "url", "state", "bytesReceived", "bytesTotal", "progress", "rate", "timeRemaining",
                             "nextAttemptAt", "attempts", "resumedFrom", "serverModified", "fromCache", "canPause",
                             "file", "reason", "reasonCategory", "httpStatus"})
        EXPECT_TRUE(roles.values().contains(name)) << name;
}

// Where a download stands when the host forgets it: only an ended one goes, with its row.
struct Forgetting {
    const char* name;
    std::function<void(DownloadManager&, DrivenDownloader&, const QUrl&)> bringTo;
    // What Forget must return at that stage, and whether the row goes with it.
    bool forgotten;
};

TEST_P(RecordTest, ForgetDropsEndedDownloadsWithTheirRowsAndRefusesRunningOnes)
{
    DownloadListModel model(manager.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // The manager's own signal is watched next to the model's, so that a row removed without it,
    // or the reverse, shows up.
    QSignalSpy forgotten(manager.get(), &DownloadManager::RecordForgotten);
    const QUrl before("http://host.test/before.bin");
    const QUrl after("http://host.test/after.bin");

    const std::vector<Forgetting> cases = {
        {"just started", [](auto&, auto&, auto&) {}, false},
        {"receiving", [this](auto&, auto&, auto&) { Receive(10, 100); }, false},
        {"paused", [](auto& m, auto&, auto& u) { m.Pause(u); }, false},
        {"finished, its task waiting for the host",
         [](auto&, auto& d, auto&) { d.Finish(ResultCode::Written, "/tmp/x/file.bin", 1000); }, true},
        {"failed", [](auto&, auto& d, auto&) { d.Finish(ResultCode::NetworkFailure, QString()); }, true},
        {"cancelled", [](auto& m, auto&, auto& u) { m.Cancel(u); }, true},
    };
    for (const Forgetting& c : cases) {
        SCOPED_TRACE(c.name);
        removed.clear();
        forgotten.clear();
        // A row on either side, so that the rows after the forgotten one must move up.
        manager->Download(before);
        manager->Download(url);
        // Taken between the two Download calls, as the one for `after` replaces the fixture's
        // pointer.
        DrivenDownloader* subject = downloader;
        manager->Download(after);
        ASSERT_EQ(model.rowCount(), 3);
        ASSERT_EQ(model.rowOf(url), 1);
        c.bringTo(*manager, *subject, url);
        // Bringing the download to its stage may itself report an ending, so the comparison starts
        // from here.
        const int completesBefore = completes->count();

        EXPECT_EQ(manager->Forget(url), c.forgotten);
        EXPECT_EQ(completes->count(), completesBefore) << "forgetting reports nothing";
        if (c.forgotten) {
            EXPECT_EQ(forgotten.count(), 1);
            EXPECT_EQ(removed.count(), 1);
            EXPECT_EQ(model.rowCount(), 2);
            EXPECT_EQ(model.rowOf(url), -1);
            // The row moved from 2 to 1. A model that kept its old URL-to-row lookup would still
            // answer 2 or point at the wrong record.
            EXPECT_EQ(model.rowOf(after), 1);
            EXPECT_EQ(model.index(1).data(DownloadListModel::UrlRole).toUrl(), after);
            // Reading a forgotten URL must give an empty record with id 0 and must not bring the
            // entry back.
            EXPECT_EQ(manager->Record(url).id, 0);
            EXPECT_TRUE(manager->FinishReason(url).message.isEmpty());
            EXPECT_EQ(manager->Records().size(), 2);
        } else {
            EXPECT_EQ(forgotten.count(), 0);
            EXPECT_EQ(removed.count(), 0);
            EXPECT_EQ(model.rowOf(url), 1);
            EXPECT_GT(manager->Record(url).id, 0);
            EXPECT_FALSE(manager->Record(url).isEnded());
            // Ending it makes it forgettable, and it leaves both branches in the same position:
            // the URL is unknown and two rows remain.
            manager->Cancel(url);
            EXPECT_TRUE(manager->Forget(url)) << "once cancelled it can go";
        }
        // The URL starts over with a row of its own at the end.
        manager->Download(url);
        // The rows are now before, after and the restarted URL, which is why the index is 2 and
        // not its former 1.
        EXPECT_EQ(model.rowOf(url), 2);
        manager->Cancel(url);
        manager->Cancel(before);
        manager->Cancel(after);
        // Three downloads were just cancelled, so three are cleared, and the next case starts from
        // an empty model.
        EXPECT_EQ(manager->ClearFinished(), 3);
        EXPECT_EQ(model.rowCount(), 0);
    }
    // A URL that never had a record is refused like a running one, and clearing an empty list
    // counts 0.
    EXPECT_FALSE(manager->Forget(QUrl("http://host.test/never.bin")));
    EXPECT_EQ(manager->ClearFinished(), 0);
}

TEST_P(RecordTest, ForgettingAFinishedDownloadLetsItsTaskGo)
{
    manager->Download(url);
    downloader->Finish(ResultCode::Written, "/tmp/x/file.bin", 1000);
    ASSERT_EQ(completes->count(), 1);
    ASSERT_FALSE(gone) << "without a cache the finished task waits for the host";
    ASSERT_TRUE(manager->Forget(url));
    ASSERT_TRUE(Brenvik::Test::WaitFor([this] { return gone; })) << "the forgotten task's downloader stayed";
    EXPECT_EQ(completes->count(), 1);
}

// Calls Forget from inside the emission of RecordChanged. The manager must therefore not rely on
// the record or task still being there once the signal returns, yet must go on to send
// DownloadComplete and must not store the reason again.
TEST_P(RecordTest, ASlotOfTheLastRecordMayForgetIt)
{
    // Ends the connection when the test returns, so the lambda is not called during the fixture's
    // teardown.
    QObject context;
    QObject::connect(manager.get(), &DownloadManager::RecordChanged, &context, [this](const DownloadRecord& record) {
        // Running records pass through here too, and Forget would refuse them.
        if (record.isEnded()) {
            EXPECT_TRUE(manager->Forget(record.url));
        }
    });
    manager->Download(url);
    downloader->Finish(ResultCode::NetworkFailure, QString());
    ASSERT_EQ(completes->count(), 1) << "DownloadComplete still follows";
    EXPECT_EQ(manager->Record(url).id, 0);
    EXPECT_TRUE(manager->FinishReason(url).message.isEmpty()) << "the forgotten reason came back";
}

TEST_P(RecordTest, ClearFinishedLeavesRunningDownloads)
{
    DownloadListModel model(manager.get());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The pointers are collected because the fixture keeps only the newest, while the endings
    // below hit the downloads out of order.
    std::vector<QUrl> urls;
    std::vector<DrivenDownloader*> downloaders;
    for (int i = 0; i < 5; ++i) {
        urls.emplace_back(QString("http://host.test/%1.bin").arg(i));
        manager->Download(urls.back());
        downloaders.push_back(downloader);
    }
    downloaders[0]->Finish(ResultCode::Written, "/tmp/x/0.bin", 1000);
    downloaders[2]->Finish(ResultCode::NetworkFailure, QString());
    manager->Cancel(urls[4]);
    // Finished 0, failed 2 and cancelled 4 go, which makes three. Numbers 1 and 3 stay and close
    // up to rows 0 and 1, in their old order.
    EXPECT_EQ(manager->ClearFinished(), 3);
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.urlAt(0), urls[1]);
    EXPECT_EQ(model.urlAt(1), urls[3]);
    EXPECT_EQ(model.rowOf(urls[3]), 1);
    EXPECT_EQ(manager->Records().size(), 2);
}

// Fixes the order of the signals in the meta-object. Code that reaches them by index would call
// the wrong one if a new signal were declared before the older three.
TEST(RecordSignal, TheThreeSignalsKeepTheirIndicesAndTheRecordSignalFollows)
{
    const QMetaObject& meta = DownloadManager::staticMetaObject;
    // The index of the first method this class declares itself, after those inherited from
    // QObject.
    const int first = meta.methodOffset();
    EXPECT_EQ(meta.method(first).name(), "DownloadComplete");
    EXPECT_EQ(meta.method(first + 1).name(), "Progress");
    EXPECT_EQ(meta.method(first + 2).name(), "StartDownloading");
    EXPECT_EQ(meta.method(first + 3).name(), "RecordChanged");
    EXPECT_EQ(meta.method(first + 3).methodType(), QMetaMethod::Signal);
    // The signatures must be in Qt's normalized form, without spaces. indexOfMethod gives -1 for a
    // method that the meta-object does not know, such as one that is not invokable.
    EXPECT_GE(meta.indexOfMethod("RequestPause(QUrl)"), 0);
    EXPECT_GE(meta.indexOfMethod("DownloadTo(QUrl,QString)"), 0);
}

TEST(RecordDefaults, NullServicesGetTheLibrarysOwn)
{
    Brenvik::Test::TestHttpServer server;
    server.On("/a.txt", Brenvik::Test::HttpResponse::Ok("hello"));
    // No creator is set either, so the download runs through the manager's own checker,
    // customization and downloader.
    DownloadManager manager(nullptr, nullptr);
    QSignalSpy completes(&manager, &DownloadManager::DownloadComplete);
    manager.Download(QUrl(server.Url("/a.txt")));
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return completes.count() == 1; })) << "no finish";
    EXPECT_EQ(completes.at(0).at(0).toInt(), FinishCode::FileAvailable);
    ASSERT_EQ(server.Requests("/a.txt").size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test that leaves the rest of the header open.
    EXPECT_EQ(server.Requests("/a.txt").at(0).Header("User-Agent").rfind("BrenvikDownloadManager/", 0), 0u);
}

// The library's two downloaders behind the manager, against a loopback server.
enum class Real { Default, Resumable };

class RecordEndToEndTest : public testing::TestWithParam<Real> {
protected:
    void SetUp() override
    {
        manager = std::make_unique<DownloadManager>(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                                                    std::make_shared<Brenvik::Test::FixedCustomizationManager>("agent"));
        // For Real::Default no creator is installed, and the manager falls back on the downloader
        // it makes itself.
        if (GetParam() == Real::Resumable)
            manager->SetCustomCreateDownloader([](IDownloadObserver* observer, const auto& checker) {
                return Brenvik::Util::CreateResumableDownloader(observer, checker);
            });
        records = std::make_unique<QSignalSpy>(manager.get(), &DownloadManager::RecordChanged);
        completes = std::make_unique<QSignalSpy>(manager.get(), &DownloadManager::DownloadComplete);
    }

    // Declared first and so destroyed last: the manager and its downloads are gone before the
    // server stops.
    Brenvik::Test::TestHttpServer server;
    std::unique_ptr<DownloadManager> manager;
    std::unique_ptr<QSignalSpy> records;
    std::unique_ptr<QSignalSpy> completes;
};

INSTANTIATE_TEST_SUITE_P(Downloaders, RecordEndToEndTest, testing::Values(Real::Default, Real::Resumable),
                         [](const testing::TestParamInfo<Real>& info) {
                             return info.param == Real::Default ? "Default" : "Resumable";
                         });

// A chunked body announces no length, so bytes must be shown without a total. The 64 KiB go out as
// 16 pieces with 20 ms between them, about 300 ms in which to catch the download halfway.
TEST_P(RecordEndToEndTest, ChunkedBodyShowsBytesBeforeItEnds)
{
    Brenvik::Test::HttpResponse chunked = Brenvik::Test::HttpResponse::Ok(std::string(64 * 1024, 'c'));
    chunked.chunked = true;
    chunked.pieceSize = 4096;
    chunked.pieceDelay = std::chrono::milliseconds(20);
    server.On("/chunked.bin", chunked);
    const QUrl url(server.Url("/chunked.bin"));
    manager->Download(url);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] {
        const DownloadRecord record = manager->Record(url);
        return record.state == DownloadRecord::Receiving && record.bytesReceived > 0;
    })) << "no bytes were seen while the body ran";
    EXPECT_LT(manager->Record(url).bytesReceived, 64 * 1024);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return completes->count() == 1; }));
    const DownloadRecord record = manager->Record(url);
    EXPECT_EQ(record.state, DownloadRecord::Finished);
    EXPECT_EQ(record.bytesReceived, 64 * 1024);
    EXPECT_TRUE(QFileInfo::exists(record.file));
}

TEST_P(RecordEndToEndTest, NotFoundFailsWithItsStatusOnTheRecord)
{
    // Nothing is registered for this path, and the server answers it with 404.
    const QUrl url(server.Url("/missing.bin"));
    manager->Download(url);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return completes->count() == 1; }));
    const DownloadRecord record = manager->Record(url);
    EXPECT_EQ(record.state, DownloadRecord::Failed);
    EXPECT_EQ(record.httpStatus(), 404);
    EXPECT_EQ(record.reasonCategory(), "http-status");
}

TEST_P(RecordEndToEndTest, CancelMidBodyEndsWithOneReport)
{
    Brenvik::Test::HttpResponse stall = Brenvik::Test::HttpResponse::Ok(std::string(100000, 's'));
    stall.end = Brenvik::Test::HttpResponse::End::Stall;
    // The server sends 1000 of the 100000 bytes and then holds the connection, so the download can
    // neither finish nor fail by itself before the cancel.
    stall.endAfterBytes = 1000;
    server.On("/stall.bin", stall);
    const QUrl url(server.Url("/stall.bin"));
    manager->Download(url);
    ASSERT_TRUE(server.WaitForHeld(1));
    manager->Cancel(url);
    // Checked without running the event loop: the report must be out when Cancel returns.
    EXPECT_EQ(completes->count(), 1);
    EXPECT_EQ(completes->at(0).at(0).toInt(), FinishCode::Cancelled);
    EXPECT_EQ(manager->Record(url).state, DownloadRecord::Cancelled);
    // Nothing more comes from the downloader afterwards.
    Brenvik::Test::DrainEvents(20);
    EXPECT_EQ(completes->count(), 1);
    EXPECT_EQ(manager->Record(url).state, DownloadRecord::Cancelled);
}

TEST_P(RecordEndToEndTest, PauseWorksWithTheResumableDownloaderAndIsRefusedByTheDefault)
{
    // In pieces of 8192 bytes, 300000 bytes make 37 pieces 10 ms apart. That leaves over 300 ms to
    // pause before the body is through.
    const std::string body(300000, 'p');
    server.On("/large.bin", [body](const Brenvik::Test::HttpRequest& request) {
        // Answers range requests, and the unchanged ETag shows the client that the rest still
        // belongs to the same file. Without these the resume would have to begin again.
        Brenvik::Test::HttpResponse response = Brenvik::Test::RangeResponse(request, body, {{"ETag", "\"v1\""}});
        response.pieceSize = 8192;
        response.pieceDelay = std::chrono::milliseconds(10);
        return response;
    });
    const QUrl url(server.Url("/large.bin"));
    manager->Download(url);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return manager->Record(url).bytesReceived > 0; }));
    if (GetParam() == Real::Default) {
        EXPECT_FALSE(manager->CanPause(url));
        EXPECT_FALSE(manager->RequestPause(url));
        // The refused pause must not disturb the download, which runs on to its normal end.
        ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return completes->count() == 1; }));
        return;
    }
    ASSERT_TRUE(manager->RequestPause(url));
    EXPECT_EQ(manager->Record(url).state, DownloadRecord::Paused);
    manager->Resume(url);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return completes->count() == 1; }));
    EXPECT_EQ(completes->at(0).at(0).toInt(), FinishCode::FileAvailable);
    const DownloadRecord record = manager->Record(url);
    EXPECT_EQ(record.state, DownloadRecord::Finished);
    EXPECT_EQ(record.bytesReceived, qint64(body.size()));
    // The finished size alone would also fit a second full download; only a Range header among the
    // requests shows that the resume built on the bytes it had.
    bool ranged = false;
    for (const auto& request : server.Requests("/large.bin"))
        ranged = ranged || request.HasHeader("Range");
    EXPECT_TRUE(ranged) << "the resumed download asked for the whole file again";
}

// Rows that need the downloaders to tell their status: the total from Content-Length, and the
// resumable one's wait before a retry.
TEST_P(RecordEndToEndTest, TotalComesFromTheAnswerWhileBytesArrive)
{
    Brenvik::Test::HttpResponse paced = Brenvik::Test::HttpResponse::Ok(std::string(256 * 1024, 't'));
    // 256 KiB make 32 pieces 15 ms apart, nearly half a second, so the checks on the running
    // record fall before the end.
    paced.pieceSize = 8192;
    paced.pieceDelay = std::chrono::milliseconds(15);
    server.On("/total.bin", paced);
    const QUrl url(server.Url("/total.bin"));
    manager->Download(url);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] {
        const DownloadRecord r = manager->Record(url);
        return r.state == DownloadRecord::Receiving && r.bytesReceived > 0 && r.bytesTotal > 0;
    })) << "no total while the body ran";
    // One copy serves all the checks, so that total, progress and pause ability come from the same
    // moment.
    const DownloadRecord running = manager->Record(url);
    EXPECT_EQ(running.bytesTotal, 256 * 1024);
    EXPECT_GT(running.progress(), 0.0);
    EXPECT_LT(running.progress(), 1.0);
    EXPECT_EQ(running.canPause, GetParam() == Real::Resumable);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return completes->count() == 1; }));
    EXPECT_EQ(manager->Record(url).state, DownloadRecord::Finished);
}

TEST(RecordRetry, ResumableWaitIsShownWithItsTimeAndTheRetryResumes)
{
    const std::string body(100000, 'r');
    Brenvik::Test::TestHttpServer server;
    // Counts the requests, so that only the first is cut off; it is atomic because the server may
    // run the handler on another thread.
    std::atomic<int> served{0};
    server.On("/flaky.bin", [&](const Brenvik::Test::HttpRequest& request) {
        Brenvik::Test::HttpResponse response = Brenvik::Test::RangeResponse(request, body, {{"ETag", "\"v1\""}});
        if (served++ == 0) {
            // The first answer breaks off after 30000 of 100000 bytes. The retry gets a whole
            // answer to whatever range it asks for.
            response.end = Brenvik::Test::HttpResponse::End::Reset;
            response.endAfterBytes = 30000;
        }
        return response;
    });
    DownloadManager manager(std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                            std::make_shared<Brenvik::Test::FixedCustomizationManager>("agent"));
    Brenvik::Util::ResumableDownloaderOptions options;
    // Keeps the wait short for the test but still long enough to be a state of its own.
    options.backoffStartMs = 200;
    manager.SetCustomCreateDownloader([options](IDownloadObserver* observer, const auto& checker) {
        return Brenvik::Util::CreateResumableDownloader(observer, checker, options);
    });
    // Every record is kept because the wait is over by the time the download has ended, and Record
    // would show only the final state.
    std::vector<DownloadRecord> seen;
    QObject::connect(&manager, &DownloadManager::RecordChanged, [&](const DownloadRecord& r) { seen.push_back(r); });
    const QUrl url(server.Url("/flaky.bin"));
    manager.Download(url);
    ASSERT_TRUE(Brenvik::Test::WaitFor([&] { return manager.Record(url).isEnded(); }));
    const auto waiting = std::find_if(seen.begin(), seen.end(),
                                      [](const DownloadRecord& r) { return r.state == DownloadRecord::WaitingToRetry; });
    ASSERT_NE(waiting, seen.end()) << "the wait before the retry was not shown";
    EXPECT_TRUE(waiting->nextAttemptAt.isValid());
    const DownloadRecord done = manager.Record(url);
    EXPECT_EQ(done.state, DownloadRecord::Finished);
    // One attempt was reset and one completed.
    EXPECT_EQ(done.attempts, 2);
    // The whole 100000 bytes, not just those that the second request brought.
    EXPECT_EQ(done.bytesReceived, qint64(body.size()));
}

} // namespace
