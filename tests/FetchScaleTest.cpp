// The program with many URLs, few descriptors and a bounded number of downloads at once, run as
// a user runs it: the built brenvik-fetch against the loopback test server.
#include "DownloadManager/TransferSettings.h"
#include "tests/support/FetchSandbox.h"
#include "tests/support/PrintQString.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/Wait.h"
#include "tools/run/DescriptorBudget.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <csignal>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace {

using Brenvik::Fetch::DescriptorBudget;
using Brenvik::Test::FetchSandbox;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::kWaitMs;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::WaitFor;
using RunResult = Brenvik::Test::FetchRun;

class FetchScaleTest : public ::testing::Test, protected FetchSandbox {
protected:
    FetchScaleTest() : FetchSandbox(BRENVIK_FETCH_PATH) {}

    void SetUp() override { ASSERT_TRUE(Create()); }

    // `limitCommand`: a shell ulimit command run before the program, e.g. "ulimit -n 1024".
    void Start(QProcess& process, const QStringList& arguments, const QString& limitCommand = {}) const
    {
        bool started = false;
        if (!limitCommand.isEmpty()) {
            // Only the child's limit is lowered, as a shell's ulimit does; exec keeps the pid.
            const QString script = limitCommand + QStringLiteral(" && exec \"$0\" \"$@\"");
            started = StartProgram(process, "/bin/sh", QStringList{"-c", script, Program()} + arguments);
        } else {
            started = FetchSandbox::Start(process, arguments);
        }
        ASSERT_TRUE(started) << process.errorString().toStdString();
    }

    RunResult Fetch(const QStringList& arguments) const
    {
        QProcess process;
        Start(process, arguments);
        return Collect(process);
    }

    // Each URL of `urls` in exactly one JSON line, with `status`.
    static void ExpectEachReportedOnce(const RunResult& run, const QStringList& urls, const QString& status)
    {
        QStringList reported;
        for (const QJsonObject& line : run.json) {
            reported << line["url"].toString();
            EXPECT_EQ(line["status"].toString(), status) << line["url"].toString().toStdString();
        }
        EXPECT_EQ(reported.size(), urls.size()) << run.Describe(4000);
        reported.sort();
        QStringList expected = urls;
        expected.sort();
        EXPECT_EQ(reported, expected);
    }
};

// Holds every request in the handler until the test lets one go, and records how many were
// held at once: a lower bound of the requests the program had open.
class RequestGate {
public:
    HttpResponse Hold(const HttpRequest& request)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.push_back(request.path);
        ++m_active;
        m_maxActive = std::max(m_maxActive, m_active);
        m_changed.notify_all();
        // Bounded, so that a broken test cannot hang the server's destructor.
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_tokens > 0 || m_open; });
        if (m_tokens > 0)
            --m_tokens;
        --m_active;
        m_changed.notify_all();
        return HttpResponse::Ok("body of " + request.path);
    }

    bool WaitForActive(int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(kWaitMs))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_active >= count; });
    }

    // Returns once a held request has taken the release, so that the next count is of new arrivals.
    bool ReleaseOne()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_tokens;
        m_changed.notify_all();
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return m_tokens == 0; });
    }

    void OpenAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    int MaxActive()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maxActive;
    }

    std::vector<std::string> Arrived()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_active = 0;
    int m_maxActive = 0;
    int m_tokens = 0;
    bool m_open = false;
    std::vector<std::string> m_arrived;
};

// Holds each request until `cap` are held at once, so that a program running more than `cap`
// shows it, or until all `total` have arrived. The cap is set once the test knows it; a hold
// that is never met lets everything go and is remembered.
class BatchGate {
public:
    explicit BatchGate(int total) : m_total(total) {}

    // For another run of the same URLs.
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cap = m_arrived = m_active = m_maxActive = 0;
        m_open = m_timedOut = false;
    }

    void SetCap(int cap)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cap = cap;
        m_changed.notify_all();
    }

    HttpResponse Hold(const HttpRequest& request)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        ++m_active;
        m_maxActive = std::max(m_maxActive, m_active);
        m_changed.notify_all();
        const bool met = m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] {
            return m_open || (m_cap > 0 && m_active >= m_cap) || m_arrived >= m_total;
        });
        if (!met) {
            m_timedOut = true;
            m_open = true;
            m_changed.notify_all();
        }
        --m_active;
        // Dated, so that a run with a cache asks again with If-Modified-Since and gets 304.
        HttpResponse response =
            HttpResponse::Ok("body of " + request.path, {{"Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT"}});
        response.notModifiedOnAnyIfModifiedSince = true;
        return response;
    }
    int MaxActive()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maxActive;
    }
    bool TimedOut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timedOut;
    }
    void OpenAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    const int m_total;
    std::mutex m_mutex; // guards everything below
    std::condition_variable m_changed;
    int m_cap = 0; // 0: not known yet, hold
    int m_arrived = 0;
    int m_active = 0;
    int m_maxActive = 0;
    bool m_open = false;
    bool m_timedOut = false;
};

TEST_F(FetchScaleTest, ParallelBeyondWhatTheDescriptorLimitHoldsRunsAtTheCapItAnnounces)
{
    struct Case {
        const char* name;
        int limit; // soft and hard, so that the program cannot raise it
        int urls;
        bool cache; // run twice, the second time with every file cached (304)
        int minCap;
        int maxCap;
    };
    const Case cases[] = {
        // 300 at once need more than 1024 descriptors; the default --parallel still fits.
        {"the usual desktop limit", 1024, 600, false, 50, 299},
        // A cached file costs more while it is placed.
        {"the usual desktop limit, cold then warm cache", 1024, 600, true, 50, 299},
        {"too small for even one", 32, 12, false, 1, 1},
    };
    const QRegularExpression notice(
        QStringLiteral("^brenvik-fetch: --parallel 300 lowered to (\\d+): the open-file limit of (\\d+) .*$"),
        QRegularExpression::MultilineOption);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* dir : {"out", "cache"}) {
            ASSERT_TRUE(QDir(Path(dir)).removeRecursively());
            ASSERT_TRUE(QDir(Root()).mkpath(dir));
        }
        TestHttpServer server;
        BatchGate gate(c.urls);
        QStringList urls;
        for (int i = 0; i < c.urls; ++i) {
            const std::string path = "/f" + std::to_string(i);
            server.On(path, [&gate](const HttpRequest& request) { return gate.Hold(request); });
            urls << server.Url(path);
        }
        const QStringList cacheFlags =
            c.cache ? QStringList{"--cache-dir", Path("cache"), "--overwrite"} : QStringList{"--no-cache"};

        for (int pass = 0; pass < (c.cache ? 2 : 1); ++pass) {
            SCOPED_TRACE(pass == 0 ? "first run" : "second run");
            gate.Reset();
            QProcess process;
            // Not quiet, so that the notice says what it runs; --json keeps the progress lines apart.
            Start(process, QStringList{"--json", "--parallel", "300", "-P", Path("out")} + cacheFlags + urls,
                  QStringLiteral("ulimit -n %1").arg(c.limit));
            // Said before the first download starts.
            QByteArray err;
            QRegularExpressionMatch said;
            const bool announced = WaitFor([&] {
                err += process.readAllStandardError();
                said = notice.match(QString::fromLocal8Bit(err));
                return said.hasMatch() || process.state() == QProcess::NotRunning;
            });
            const int cap = said.hasMatch() ? said.captured(1).toInt() : 0;
            if (cap > 0)
                gate.SetCap(cap);
            else
                gate.OpenAll();
            const RunResult run = Collect(process, 6 * kWaitMs);
            const std::string described = run.Describe(4000) + "\nearlier stderr:\n" + err.left(4000).toStdString();
            ASSERT_TRUE(announced && said.hasMatch()) << described;
            EXPECT_EQ(said.captured(2).toInt(), c.limit);
            EXPECT_GE(cap, c.minCap);
            EXPECT_LE(cap, c.maxCap);

            ASSERT_TRUE(run.finished) << described;
            EXPECT_EQ(run.exitCode, 0) << described;
            EXPECT_FALSE((err + run.err).contains("Too many open files")) << described;
            EXPECT_EQ((err + run.err).count("lowered to"), 1) << described;
            EXPECT_TRUE(run.otherLines.empty()) << "only JSON on standard output\n" << described;
            ExpectEachReportedOnce(run, urls, "ok");
            if (pass == 1) {
                EXPECT_TRUE(std::all_of(run.json.begin(), run.json.end(), [](const QJsonObject& line) {
                    return line["fromCache"].toBool();
                })) << described;
            }
            EXPECT_FALSE(gate.TimedOut()) << "fewer than " << cap << " requests were ever held at once";
            EXPECT_EQ(gate.MaxActive(), cap);
        }
    }
}

TEST_F(FetchScaleTest, TheDescriptorNoticeIsOnlyForAPersonAndOnlyWhenFewerRunThanAsked)
{
    // Room for a few downloads at once, whatever the program has open at start: fewer than 24.
    constexpr int kUrls = 24;
    const QString limit =
        QStringLiteral("ulimit -n %1").arg(DescriptorBudget::kReserve + 16 + 4 * DescriptorBudget::kPerDownload);
    TestHttpServer server;
    QStringList urls;
    for (int i = 0; i < kUrls; ++i) {
        const std::string path = "/n" + std::to_string(i);
        server.On(path, HttpResponse::Ok("body " + std::to_string(i)));
        urls << server.Url(path);
    }
    struct Case {
        QStringList flags;
        int urls;
        bool notice;
    };
    const Case cases[] = {
        {{"--parallel", "300"}, kUrls, true},
        {{"--parallel", "300", "--json"}, kUrls, true},
        {{"--parallel", "300", "-q"}, kUrls, false},
        {{"--parallel", "300", "-q", "--json"}, kUrls, false},
        {{"--parallel", "2"}, kUrls, false},
        // As many run as asked for: nothing was lowered that mattered.
        {{"--parallel", "300"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.flags.join(' ') + QStringLiteral(", %1 URLs").arg(c.urls)).toStdString());
        ASSERT_TRUE(QDir(Path("out")).removeRecursively());
        ASSERT_TRUE(QDir(Root()).mkpath("out"));
        QProcess process;
        Start(process, QStringList{"--no-cache", "-P", Path("out")} + c.flags + urls.mid(0, c.urls), limit);
        const RunResult run = Collect(process);
        ASSERT_EQ(run.exitCode, 0) << run.Describe(4000);
        EXPECT_EQ(run.err.count("brenvik-fetch: --parallel 300 lowered to "), c.notice ? 1 : 0) << run.Describe(4000);
        EXPECT_FALSE(run.out.contains("lowered")) << run.Describe(4000);
        if (c.flags.contains("-q")) {
            EXPECT_TRUE(run.err.isEmpty()) << run.Describe(4000);
        }
        if (c.flags.contains("--json")) {
            EXPECT_EQ(run.json.size(), std::size_t(c.urls)) << run.Describe(4000);
            EXPECT_TRUE(run.otherLines.empty()) << run.Describe(4000);
        }
    }
}

TEST_F(FetchScaleTest, HundredsOfUrlsUnderTheUsualDescriptorLimitAreEachReportedOnce)
{
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    struct Case {
        const char* name;
        QString limitCommand;
        QStringList extra;
        int urls;
    };
    const Case cases[] = {
        // A hard limit of 1024 leaves nothing to raise to: the run must keep within it.
        {"hard and soft 1024, default --parallel", "ulimit -n 1024", {}, 300},
        // 600 at once need more than 1024: only the raised soft limit lets them run.
        {"soft 1024, all at once", "ulimit -S -n 1024", {"--parallel", "1000"}, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case: nothing after it is skipped with it.
        if (c.extra.contains("1000") && own.rlim_max < 4096)
            GTEST_SKIP() << "the hard RLIMIT_NOFILE " << own.rlim_max << " leaves nothing to raise to";
        for (const char* dir : {"out", "cache", "tmp"}) {
            ASSERT_TRUE(QDir(Path(dir)).removeRecursively());
            ASSERT_TRUE(QDir(Root()).mkpath(dir));
        }
        TestHttpServer server;
        QStringList urls;
        for (int i = 0; i < c.urls; ++i) {
            const std::string path = "/file-" + std::to_string(i) + ".txt";
            server.On(path, HttpResponse::Ok("content " + std::to_string(i)));
            urls << server.Url(path);
        }

        QProcess process;
        Start(process, QStringList{"--json", "-q", "--cache-dir", Path("cache"), "-P", Path("out")} + c.extra + urls,
              c.limitCommand);
        const RunResult run = Collect(process, 6 * kWaitMs);
        ASSERT_TRUE(run.finished) << run.Describe(4000);
        EXPECT_EQ(run.exitCode, 0) << run.Describe(4000);
        EXPECT_FALSE(run.err.contains("Too many open files")) << run.Describe(4000);
        ExpectEachReportedOnce(run, urls, "ok");
        EXPECT_EQ(Tree(Path("out")).size(), c.urls);
        EXPECT_EQ(Tree(Path("tmp")), QStringList()) << "no temporary directory left";
    }
}

TEST_F(FetchScaleTest, ParallelBoundsTheRequestsOpenAtOnceAndStartsTheRestInOrder)
{
    TestHttpServer server;
    RequestGate gate;
    constexpr int kUrls = 6;
    QStringList urls;
    for (int i = 0; i < kUrls; ++i) {
        const std::string path = "/f" + std::to_string(i);
        server.On(path, [&gate](const HttpRequest& request) { return gate.Hold(request); });
        urls << server.Url(path);
    }

    QProcess process;
    Start(process, QStringList{"--json", "-q", "--no-cache", "--parallel", "2", "-P", Path("out")} + urls);
    for (int remaining = kUrls; remaining > 0; --remaining) {
        // Two held at once, until fewer are left: any more would have arrived meanwhile.
        if (!gate.WaitForActive(std::min(remaining, 2))) {
            ADD_FAILURE() << "fewer requests held than expected with " << remaining << " left";
            break;
        }
        // A program that starts everything at once sends the rest now. Absence can only be
        // waited for; a correct program passes however long this takes.
        if (remaining == kUrls) {
            EXPECT_FALSE(gate.WaitForActive(3, std::chrono::milliseconds(500))) << "a third request while two are held";
        }
        if (!gate.ReleaseOne()) {
            ADD_FAILURE() << "no held request took the release with " << remaining << " left";
            break;
        }
    }
    gate.OpenAll();
    const RunResult run = Collect(process);
    ASSERT_TRUE(run.finished) << run.Describe(4000);
    EXPECT_EQ(run.exitCode, 0) << run.Describe(4000);
    EXPECT_EQ(gate.MaxActive(), 2);
    ExpectEachReportedOnce(run, urls, "ok");

    // The first two start together; each later one only when a running one has ended.
    std::vector<std::string> arrived = gate.Arrived();
    ASSERT_EQ(arrived.size(), std::size_t(kUrls));
    std::sort(arrived.begin(), arrived.begin() + 2);
    EXPECT_EQ(arrived, (std::vector<std::string>{"/f0", "/f1", "/f2", "/f3", "/f4", "/f5"}));
}

TEST_F(FetchScaleTest, OneAtATimeRunsEachDistinctUrlOnceWhereItWasFirstGiven)
{
    TestHttpServer server;
    for (const char* path : {"/a", "/b", "/c", "/d"})
        server.On(path, HttpResponse::Ok(std::string("body of ") + path));
    QFile input(Path("urls.txt"));
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    input.write((server.Url("/b") + "\n" + server.Url("/d") + "\n" + server.Url("/a") + "\n").toUtf8());
    input.close();

    const RunResult run = Fetch({"--json", "-q", "--no-cache", "--parallel", "1", "-P", Path("out"), "-i",
                                 Path("urls.txt"), server.Url("/c"), server.Url("/a"), server.Url("/c")});
    ASSERT_EQ(run.exitCode, 0) << run.Describe();
    // The command line's URLs come before the input file's.
    QStringList order;
    for (const QJsonObject& line : run.json)
        order << line["url"].toString();
    EXPECT_EQ(order, QStringList({server.Url("/c"), server.Url("/a"), server.Url("/b"), server.Url("/d")}));
    std::vector<std::string> requested;
    for (const HttpRequest& request : server.Requests())
        requested.push_back(request.path);
    EXPECT_EQ(requested, (std::vector<std::string>{"/c", "/a", "/b", "/d"}));
}

// The descriptors a process has open now; -1 when /proc does not list them.
int OpenDescriptors(qint64 pid)
{
    QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    return fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
}

// Threads of a process, and of them the network managers' (Qt gives each manager an HTTP thread of
// its own, named after it).
struct ThreadCount {
    int all = 0;
    int networkManagers = 0;
};
ThreadCount ThreadsOf(qint64 pid)
{
    ThreadCount count;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ++count.all;
        QFile comm(tasks + "/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccess"))
            ++count.networkManagers;
    }
    return count;
}

// What the open-file budget charges a download, measured on the program: the descriptors of a run
// with `n` downloads held open mid-body, each with its first bytes on disk, against a run with one;
// and, once they have all ended, what their network managers keep while one more download runs.
struct DescriptorCount {
    int held = -1;       // with every download open
    int after = -1;      // once they ended, with one more open
    ThreadCount threads; // then
};

TEST_F(FetchScaleTest, TheDescriptorBudgetChargesWhatADownloadHoldsOpen)
{
    constexpr std::size_t kFirstBytes = 4096;
    const auto measure = [this](int n, DescriptorCount* count) {
        TestHttpServer server;
        HttpResponse held = HttpResponse::Ok(std::string(3 * kFirstBytes, 'h'));
        held.end = HttpResponse::End::Stall;
        held.endAfterBytes = kFirstBytes;
        held.resumeOnRelease = true;
        QStringList urls;
        for (int i = 0; i < n; ++i) {
            const std::string path = "/held" + std::to_string(i);
            server.On(path, held);
            urls << server.Url(path);
        }
        // Asked for once one of the others has ended; held until the process is stopped.
        HttpResponse last = HttpResponse::Ok(std::string(3 * kFirstBytes, 'l'));
        last.end = HttpResponse::End::Stall;
        last.endAfterBytes = kFirstBytes;
        server.On("/last", last);
        urls << server.Url("/last");

        QProcess process;
        Start(process, QStringList{"--no-cache", "-q", "--stall-timeout", "0", "--parallel", QString::number(n), "-P",
                                   Path("out")} +
                           urls);
        // Every download's first bytes are in its file: its socket and its file are open.
        const auto written = [this](int files) {
            return WaitFor([&] {
                int count = 0;
                for (const QString& file : Files(Root()))
                    count += QFileInfo(Root() + "/" + file).size() >= qint64(kFirstBytes) ? 1 : 0;
                return count >= files;
            });
        };
        ASSERT_TRUE(server.WaitForHeld(n)) << "the server never held " << n << " downloads";
        ASSERT_TRUE(written(n)) << "the held downloads never wrote their first bytes";
        count->held = OpenDescriptors(process.processId());
        server.ReleaseStalls();
        // The n files are placed in out; the last one is held with its first bytes written.
        ASSERT_TRUE(WaitFor([&] { return Entries(Path("out")).size() >= n; }));
        ASSERT_TRUE(server.WaitForHeld(1));
        ASSERT_TRUE(written(n + 1));
        count->after = OpenDescriptors(process.processId());
        count->threads = ThreadsOf(process.processId());
        process.kill();
        process.waitForFinished(kWaitMs);
    };
    DescriptorCount one;
    DescriptorCount many;
    constexpr int kMany = 48;
    measure(1, &one);
    if (HasFatalFailure())
        return;
    measure(kMany, &many);
    if (HasFatalFailure())
        return;
    ASSERT_GT(one.held, 0) << "no /proc to count in";
    const std::string counted = "1 download: " + std::to_string(one.held) + " open, then " +
                                std::to_string(one.after) + "; " + std::to_string(kMany) + ": " +
                                std::to_string(many.held) + ", then " + std::to_string(many.after);
    // The budget's figure is this count, rounded up: neither less than a download costs nor a
    // descriptor more.
    const double perDownload = double(many.held - one.held) / (kMany - 1);
    EXPECT_EQ(DescriptorBudget::kHeldPerDownload, std::int64_t(std::ceil(perDownload)))
        << perDownload << " per download; " << counted;
    // Their managers may already have begun to go (they linger for a while), and each transfer
    // thread fills managers of its own, so they are counted: at most the figure each. The other
    // threads started meanwhile (writers; the budget's reserve holds them) hold one event-loop
    // descriptor each, which no manager keeps.
    const int managers = many.threads.networkManagers - one.threads.networkManagers;
    const int others = (many.threads.all - many.threads.networkManagers) - (one.threads.all - one.threads.networkManagers);
    if (managers == 0) {
        // On libcurl no network manager exists: the ended downloads leave their kept-alive
        // connections in its cache, one at most each, which the share of a held download pays for.
        ASSERT_EQ(many.threads.networkManagers, 0) << counted;
        const double keptPerDownload = double(many.after - one.after - others) / (kMany - 1);
        EXPECT_LE(keptPerDownload, 1.0) << keptPerDownload << " kept per ended download, " << others
                                        << " other threads; " << counted;
        return;
    }
    const double perManager = double(many.after - one.after - others) / managers;
    EXPECT_LE(perManager, DescriptorBudget::kPerIdleNetworkManager)
        << perManager << " per manager, " << managers << " managers, " << others << " other threads; " << counted;
}

TEST_F(FetchScaleTest, ParallelOutsideItsRangeIsAUsageError)
{
    TestHttpServer server;
    for (const char* value : {"0", "-3", "two", "1001", ""}) {
        SCOPED_TRACE(value);
        const RunResult run = Fetch({"--parallel", value, server.Url("/a")});
        EXPECT_EQ(run.exitCode, 2) << run.Describe(4000);
        EXPECT_TRUE(run.err.contains("--parallel")) << run.Describe(4000);
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

} // namespace
