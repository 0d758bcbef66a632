// The run controller and its reporter with scripted downloaders in place of the network: what a
// failure of each kind leaves on the line, in the JSON and in the exit status, and the program's
// own stall check on short injected intervals.
#include "tools/run/RunController.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/IDownloadStatusSource.h"
#include "DownloadManager/IResumeStateSource.h"
#include "tests/support/Wait.h"
#include "tools/options/FetchOptions.h"
#include "DownloadManager/OnDiskFileCache.h"
#include "tools/placement/FilePlacement.h"
#include "tools/placement/OutputDirectory.h"
#include "tools/cache/PinningCache.h"
#include "tools/terminal/Reporter.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace {

using Brenvik::Fetch::FetchOptions;
using Brenvik::Util::OnDiskFileCache;
using Brenvik::Fetch::FilePlacement;
using Brenvik::Fetch::OutputDirectory;
using Brenvik::Fetch::PinningCache;
using Brenvik::Fetch::Reporter;
using Brenvik::Fetch::RunController;
using Brenvik::Util::DownloadReason;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;
using Category = DownloadReason::Category;
namespace ResultCode = Brenvik::Util::ResultCode;

// What one URL's downloader does: report `result` with `reason` once the event loop runs, or,
// when `stall`, nothing at all until it is cancelled.
struct Script {
    // Starts as a failure, so a test that sets only `reason` already scripts a failing URL.
    int code = ResultCode::NetworkFailure;
    DownloadReason reason;
    bool givesReasons = true; // false: a downloader that does not implement the reason source
    bool stall = false;
    bool waitsToRetry = false; // with `stall`: says it waits 4 s to retry after `reason`
    QByteArray body;           // the file a code 0 reports
};

// A downloader without reasons, as a host's own factory might make.
class ScriptedDownloader : public IDownloader {
public:
    ScriptedDownloader(IDownloadObserver* observer, const std::map<QString, Script>& scripts, const QString& dir)
        : m_observer(observer), m_scripts(scripts), m_dir(dir)
    {}

    qint64 GetDownloadedSize() override { return 0; }
    void SetAutoRemoveTemporaryFiles(bool) override {}
    void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc&) override {}
    void Pause() override {}
    void Resume() override {}
    void Abort() override {}
    // Reports inside the call, so the observer is notified before Cancel returns. For a stalled
    // script this is the only report.
    void Cancel() override { Report({ResultCode::Cancelled, 0, {}}); }

    void Download(const QUrl& url, const QString&, const QString& cachedFile, std::time_t) override
    {
        m_url = url;
        // Scripts are found by path alone, without host and port. A path that has no script makes
        // at() throw.
        m_script = m_scripts.at(url.path());
        if (m_script.stall)
            return;
        IDownloader::Result result{m_script.code, 1445412480, {}};
        // Hands back the very file the caller named as its cached copy, so what gets placed
        // afterwards are the cached bytes.
        if (m_script.code == ResultCode::NotModified)
            result.filename = cachedFile;
        if (m_script.code == ResultCode::Written) {
            // The URL's path begins with a slash, so it joins the directory directly. The file is
            // closed when this block ends, before the timer can fire, so the whole body is on disk
            // by the time it is reported.
            QFile file(m_dir + url.path());
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(m_script.body);
            result.filename = file.fileName();
        }
        // Later, as a real transfer would; the context drops the call if this goes first.
        QTimer::singleShot(0, &m_context, [this, result] { Report(result); });
    }

protected:
    // Both the timer and Cancel end here, so the observer sees the two kinds of end in the same
    // form, with the URL that Download was given.
    void Report(const IDownloader::Result& result)
    {
        m_observer->Update(IDownloadObserver::FinishEvent, std::make_pair(m_url, result));
    }

    IDownloadObserver* const m_observer;
    // A reference to the map passed to Run, which therefore has to outlive each downloader. Run
    // destroys its controller before it returns, while its caller's map still exists.
    const std::map<QString, Script>& m_scripts;
    const QString m_dir;
    QUrl m_url;
    Script m_script;
    QObject m_context;
};

// The reason source is added by inheritance, so a script with `givesReasons` false gets an object
// that lacks the interface altogether, which is a different case from one that returns an empty
// reason.
class ReasonedDownloader : public ScriptedDownloader, public Brenvik::Util::IDownloadReasonSource {
public:
    using ScriptedDownloader::ScriptedDownloader;
    // Can be asked at any time, not just after the end: a downloader waiting to retry returns its
    // last attempt's reason here.
    DownloadReason FinishReason() const override
    {
        // Looks at the script's code, not at what was last reported. Cancel() leaves the script
        // alone, so a stalled URL keeps its scripted reason.
        if (m_script.code == ResultCode::Cancelled)
            return {Category::Cancelled, 0, QStringLiteral("cancelled"), {}, {}};
        return m_script.reason;
    }
};

// Between two attempts: the live status and the resume state say so, and the reason is the last
// attempt's.
class RetryingDownloader : public ReasonedDownloader,
                           public Brenvik::Util::IDownloadStatusSource,
                           public Brenvik::Util::IResumeStateSource {
public:
    // 3.5 s lies halfway between whole seconds, so the remaining time shows as 3 or 4 whichever
    // way it is rounded, and the test accepts both. It is fixed once, here, so the countdown does
    // not start again at each query.
    RetryingDownloader(IDownloadObserver* observer, const std::map<QString, Script>& scripts, const QString& dir)
        : ReasonedDownloader(observer, scripts, dir), m_retryAt(QDateTime::currentDateTimeUtc().addMSecs(3500))
    {}
    // The phase stays the same for the object's whole life, so the test can tell whether an
    // unchanged state is printed repeatedly.
    Status CurrentStatus() const override
    {
        Status status;
        status.phase = Phase::WaitingToRetry;
        status.nextAttemptAt = m_retryAt;
        return status;
    }
    // The callback is dropped, so the wait can only be noticed by asking for CurrentStatus().
    void SetStatusChangedCallback(std::function<void()>) override {}
    // One attempt is over, which the expected line turns into "attempt 2".
    int Attempts() const override { return 1; }
    qint64 ResumedFrom() const override { return 0; }
    QString ResumeValidator() const override { return {}; }

private:
    const QDateTime m_retryAt;
};

struct RunOutput {
    bool finished = false;
    // -1 until a run has filled it in, so that a missing result cannot pass for the success status
    // 0.
    int exitCode = -1;
    QString err;
    std::vector<QJsonObject> json;
};

class RunControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // directory that does not exist.
        ASSERT_TRUE(m_out.isValid());
        ASSERT_TRUE(m_downloads.isValid());
    }

    // `cache` and `placement` may be null: no cache, and the plain placement. `during` runs once
    // the run has started, before the wait for its end.
    RunOutput Run(const std::map<QString, Script>& scripts, double stallSeconds = 120,
                  std::shared_ptr<PinningCache> cache = nullptr,
                  std::function<std::unique_ptr<FilePlacement>(const OutputDirectory&)> makePlacement = {},
                  const std::function<void(RunController&)>& during = {})
    {
        FetchOptions options;
        // The map is sorted by path, so "/a" comes before "/b" whatever order a test lists them
        // in. No connection is made to the address, as the downloaders are scripted.
        for (const auto& [path, script] : scripts)
            options.urls.push_back(QUrl(QStringLiteral("http://127.0.0.1:9") + path));
        options.outputDir = m_out.path();
        options.json = true;
        RunController::Timing timing;
        // Short enough that a stall timeout of 0.05 s still spans about ten ticks.
        timing.tickMs = 5;
        timing.stallTimeoutSeconds = stallSeconds;

        char* outText = nullptr;
        char* errText = nullptr;
        size_t outSize = 0;
        size_t errSize = 0;
        // The text and size set by open_memstream can be relied on only after a flush or close,
        // and the buffer then belongs to the caller, who must free it.
        std::FILE* out = open_memstream(&outText, &outSize);
        std::FILE* err = open_memstream(&errText, &errSize);
        RunOutput result;
        {
            // The inner scope orders the clean-up. The controller goes first, then the placement,
            // the reporter and the output directory it was built on, and all of them are gone
            // before the streams the reporter writes to are closed.
            const OutputDirectory output(options.outputDir, false);
            Reporter reporter(false, true, false, out, err);
            // A placement made by the test takes the place of the plain one; the test has to give
            // it the cache itself if it needs one.
            const std::unique_ptr<FilePlacement> placement =
                makePlacement ? makePlacement(output) : std::make_unique<FilePlacement>(output, cache);
            const QString dir = m_downloads.path();
            RunController controller(options, timing, cache, reporter, *placement,
                                     [&scripts, dir](IDownloadObserver* observer) -> std::unique_ptr<IDownloader> {
                                         // Every URL of a run shares one kind of downloader.
                                         if (scripts.begin()->second.waitsToRetry)
                                             return std::make_unique<RetryingDownloader>(observer, scripts, dir);
                                         if (scripts.begin()->second.givesReasons)
                                             return std::make_unique<ReasonedDownloader>(observer, scripts, dir);
                                         return std::make_unique<ScriptedDownloader>(observer, scripts, dir);
                                     });
            bool finished = false;
            // Connected before Start(), so an end signalled early is not missed. The lambda refers
            // to a local declared before the controller, which therefore outlives the connection.
            QObject::connect(&controller, &RunController::Finished, [&finished] { finished = true; });
            controller.Start();
            if (during)
                during(controller);
            // A run that never ends leaves this false, which tests check before they trust the
            // rest of the output.
            result.finished = Brenvik::Test::WaitFor([&finished] { return finished; });
            // Has to be read here, because the controller is destroyed at the closing brace.
            result.exitCode = controller.ExitCode();
        }
        // Closing brings both pointers and sizes up to date, so it has to come before the texts
        // are read.
        std::fclose(out);
        std::fclose(err);
        result.err = QString::fromUtf8(errText, int(errSize));
        // The output holds one JSON object per line. Pieces that are no object, such as the empty
        // one after the last newline, are skipped, so the size of `json` counts reports and not
        // lines.
        for (const QByteArray& line : QByteArray(outText, int(outSize)).split('\n')) {
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                result.json.push_back(doc.object());
        }
        std::free(outText);
        std::free(errText);
        return result;
    }

    QTemporaryDir m_out;
    QTemporaryDir m_downloads;
};

// The arguments follow the order of DownloadReason's fields, so a test can leave out the ones at
// the end. Only the full disk case needs all five.
DownloadReason Reason(Category category, int httpStatus = 0, const QString& message = {}, const QString& path = {},
                      const QString& systemError = {})
{
    return {category, httpStatus, message, path, systemError};
}

TEST_F(RunControllerTest, AFailureSaysWhyOnItsLineInItsJsonAndInTheExitStatus)
{
    struct Case {
        const char* why;
        Script script;
        QString line;     // what follows "failed: "
        QString category; // error.category in the JSON
        int httpStatus;   // 0: null
        int exitCode;
    };
    const auto failing = [](int code, DownloadReason reason) {
        Script script;
        script.code = code;
        script.reason = std::move(reason);
        return script;
    };
    // Gets the plain downloader, so the words "network error" have to come from the result code
    // alone.
    Script noReason = failing(ResultCode::NetworkFailure, {});
    noReason.givesReasons = false;
    // Its default code is never reported, because a stalled script returns early. The expected
    // "stalled" comes from the program's own check.
    Script stalled;
    stalled.stall = true;
    // The exit status is finer than the category for HTTP: 401 and 407 give 6 and other statuses
    // 8, though the JSON says "http-status" for all of them. Without a message the standard phrase
    // is used, as for 407, and 599 has none, so it reads "HTTP status 599". What follows a
    // semicolon in the library's message moves into brackets.
    const Case cases[] = {
        {"not found", failing(ResultCode::NetworkFailure, Reason(Category::HttpStatus, 404, "Not Found")),
         "404 Not Found", "http-status", 404, 8},
        {"a status without a standard phrase", failing(ResultCode::NetworkFailure, Reason(Category::HttpStatus, 599)),
         "HTTP status 599", "http-status", 599, 8},
        {"why the library gave up on a status",
         failing(ResultCode::NetworkFailure,
                 Reason(Category::HttpStatus, 503,
                        "503 Service Unavailable; the server asked to wait 600 s, more than the 120 s allowed")),
         "503 Service Unavailable (the server asked to wait 600 s, more than the 120 s allowed)", "http-status", 503,
         8},
        {"authentication", failing(ResultCode::NetworkFailure, Reason(Category::HttpStatus, 401, "Unauthorized")),
         "401 Unauthorized", "http-status", 401, 6},
        {"proxy authentication", failing(ResultCode::NetworkFailure, Reason(Category::HttpStatus, 407)),
         "407 Proxy Authentication Required", "http-status", 407, 6},
        {"refused", failing(ResultCode::NetworkFailure, Reason(Category::ConnectionRefused, 0, "Connection refused")),
         "connection refused", "connection-refused", 0, 4},
        {"no such host", failing(ResultCode::NetworkFailure, Reason(Category::HostNotFound, 0, "Host x not found")),
         "host not found", "host-not-found", 0, 4},
        {"cut body", failing(ResultCode::NetworkFailure, Reason(Category::BadResponse, 200, "the body ended early")),
         "the body ended early", "bad-response", 200, 4},
        {"untrusted certificate",
         failing(ResultCode::NetworkFailure, Reason(Category::Tls, 0, "The certificate is self-signed, and untrusted")),
         "certificate not trusted (The certificate is self-signed, and untrusted)", "tls", 0, 5},
        {"refused redirect",
         failing(ResultCode::NetworkFailure, Reason(Category::RedirectRefused, 301, "redirect to http refused")),
         "redirect to http refused", "redirect-refused", 301, 7},
        {"full disk",
         failing(ResultCode::LocalFailure,
                 Reason(Category::FileError, 200, "write failed", "/tmp/d/a.bin", "No space left on device")),
         "cannot write /tmp/d/a.bin: No space left on device", "file-error", 200, 3},
        {"a password in the library's message",
         failing(ResultCode::NetworkFailure, Reason(Category::OtherNetwork, 0, "lost http://alice:s3cret@h/x")),
         "lost http://alice@h/x", "network", 0, 4},
        {"a downloader without reasons", noReason, "network error", "network", 0, 4},
        {"the program's stall check", stalled, "no data for 0.05 s", "stalled", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Only the stalled script needs the timeout of 0.05 s; the others report as soon as the
        // event loop runs.
        const RunOutput run = Run({{"/a.bin", c.script}}, 0.05);
        ASSERT_TRUE(run.finished);
        EXPECT_TRUE(run.err.contains("a.bin  failed: " + c.line + " (http://127.0.0.1:9/a.bin)"))
            << run.err.toStdString();
        // Fatal, because the next line takes the first element.
        ASSERT_EQ(run.json.size(), 1u);
        const QJsonObject& json = run.json[0];
        // The values are compared as std::string so that a mismatch is printed as readable text.
        EXPECT_EQ(json["error"].toObject()["category"].toString().toStdString(), c.category.toStdString());
        EXPECT_EQ(json["error"].toObject()["message"].toString().toStdString(), c.line.toStdString());
        if (c.httpStatus == 0)
            EXPECT_TRUE(json["httpStatus"].isNull());
        else
            EXPECT_EQ(json["httpStatus"].toInt(), c.httpStatus);
        // The status word names the same kind as the exit status.
        const std::map<int, std::string> words = {{3, "file-error"}, {4, "network-error"}, {5, "tls-error"},
                                                  {6, "auth-error"}, {7, "redirect-error"}, {8, "http-error"}};
        // at() throws for an exit status that is not in the table, so a case with a new status
        // needs its word added there.
        EXPECT_EQ(json["status"].toString().toStdString(), words.at(c.exitCode));
        EXPECT_TRUE(json["file"].isNull());
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Checked for each case, though only one script contains the password. The JSON needs no
        // such check, since its message is compared in full above.
        EXPECT_FALSE(run.err.contains("s3cret"));
    }
}

// While a download waits for its next attempt its row says so, not "0 B 0 B/s".
TEST_F(RunControllerTest, AWaitForARetryIsShownWithItsReason)
{
    Script waiting;
    // The script never reports by itself, so the end of the run has to come from the controller,
    // which gets a stall timeout of 0.3 s below.
    waiting.stall = true;
    waiting.waitsToRetry = true;
    waiting.reason = Reason(Category::ConnectionReset, 0, "Connection closed");
    const RunOutput run = Run({{"/a.bin", waiting}}, 0.3);
    ASSERT_TRUE(run.finished);
    // At 5 ms a tick, 0.3 s holds about 60 ticks, and the waiting line may still appear only once.
    EXPECT_EQ(run.err.count("retrying in"), 1) << "once in plain output: " << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QRegularExpression(
        "a\\.bin  retrying in [34] s \\(attempt 2 of 4\\): connection reset\n")))
        << run.err.toStdString();
}

TEST_F(RunControllerTest, ASuccessHasNoErrorAndItsStatus)
{
    Script ok;
    ok.code = ResultCode::Written;
    // A success needs a reason too: the downloader's result has no HTTP status, so the 200
    // expected in the JSON comes from here, with category None standing for no error.
    ok.reason = Reason(Category::None, 200);
    ok.body = "hello";
    const RunOutput run = Run({{"/a.bin", ok}});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.json.size(), 1u);
    EXPECT_EQ(run.json[0]["status"].toString(), "ok");
    EXPECT_TRUE(run.json[0]["error"].isNull());
    EXPECT_EQ(run.json[0]["httpStatus"].toInt(), 200);
    EXPECT_EQ(run.exitCode, 0);
}

TEST_F(RunControllerTest, TheExitStatusNamesTheKindOnlyWhenEveryFailureSharesIt)
{
    // The code keeps its default, NetworkFailure, so only the reason tells these failures apart.
    const auto failing = [](DownloadReason reason) {
        Script script;
        script.reason = std::move(reason);
        return script;
    };
    // No body is set, so this one leaves a file of zero bytes, which still counts as a success.
    Script ok;
    ok.code = ResultCode::Written;
    ok.reason = Reason(Category::None, 200);
    const Script notFound = failing(Reason(Category::HttpStatus, 404));
    const Script serverError = failing(Reason(Category::HttpStatus, 500));
    const Script refused = failing(Reason(Category::ConnectionRefused));
    const Script noHost = failing(Reason(Category::HostNotFound));
    const Script unauthorized = failing(Reason(Category::HttpStatus, 401));
    struct Case {
        const char* why;
        std::map<QString, Script> scripts;
        int exitCode;
    };
    // What has to agree is the exit status, not the category. A refused connection and an unknown
    // host have different categories but both mean 4, so the run ends with 4. 401 and 404 share a
    // category but mean 6 and 8, so the run falls back to 1.
    const Case cases[] = {
        {"two error statuses", {{"/a", notFound}, {"/b", serverError}}, 8},
        {"two network failures of different words", {{"/a", refused}, {"/b", noHost}}, 4},
        {"successes do not count", {{"/a", ok}, {"/b", notFound}}, 8},
        {"a status and a network failure", {{"/a", notFound}, {"/b", refused}}, 1},
        {"authentication beside another status", {{"/a", unauthorized}, {"/b", notFound}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const RunOutput run = Run(c.scripts);
        ASSERT_TRUE(run.finished);
        // Each URL gets its own JSON object, whether it succeeded or not.
        EXPECT_EQ(run.json.size(), c.scripts.size());
        EXPECT_EQ(run.exitCode, c.exitCode);
    }
}

} // namespace

namespace {

// At the moment of placing, another run tries to replace the URL's cache entry.
class ContestedPlacement : public FilePlacement {
public:
    // `replaced` says whether the other run succeeded; it must outlive this.
    ContestedPlacement(const OutputDirectory& output, std::shared_ptr<PinningCache> cache, QString cacheRoot,
                       std::string key, QString replacement, bool* replaced)
        : FilePlacement(output, std::move(cache)), m_cacheRoot(std::move(cacheRoot)), m_key(std::move(key)),
          m_replacement(std::move(replacement)), m_replaced(replaced)
    {}

    QString Place(const QUrl& url, const QString& filename, std::time_t mtime, QString* error,
                  const QString& serverName) const override
    {
        // A second cache object on the same directory stands for the other run, so the pin has to
        // be visible beyond the object that set it. The attempt comes before the base class places
        // the file, which is the moment when a replaced entry would put the wrong bytes in place.
        OnDiskFileCache otherRun(m_cacheRoot);
        *m_replaced = otherRun.Put(m_key, Brenvik::ioPath(m_replacement.toStdString()), 1700000000);
        return FilePlacement::Place(url, filename, mtime, error, serverName);
    }

private:
    const QString m_cacheRoot;
    const std::string m_key;
    const QString m_replacement;
    bool* const m_replaced;
};

TEST_F(RunControllerTest, TheCacheEntryStaysPinnedUntilItsCopyIsPlaced)
{
    const QUrl url("http://127.0.0.1:9/a.bin");
    // Has to be made from the same full URL that Run builds out of its host, port and path;
    // otherwise the entry stored here would not be the one the run uses.
    const std::string key = Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString());
    struct Case {
        const char* why;
        int code;
    };
    for (const Case& c : {Case{"a copy from the cache", ResultCode::NotModified},
                          Case{"a new copy just stored", ResultCode::Written}}) {
        SCOPED_TRACE(c.why);
        // A fresh directory for each case, because the last check of a case replaces the entry.
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const auto write = [&root](const QString& name, const QByteArray& content) {
            QFile file(root.path() + "/" + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(content);
            return file.fileName();
        };
        auto files = std::make_shared<OnDiskFileCache>(root.path() + "/cache");
        QString error;
        ASSERT_TRUE(files->Open(&error)) << error.toStdString();
        // The entry exists in both cases. In the second one the run stores "new" over it, and it
        // is that new entry which must be held.
        ASSERT_TRUE(files->Put(key, Brenvik::ioPath(write("a.bin", "cached").toStdString()), 1600000000));
        // Wraps the same store that `files` points to, so the test can go past the pinning layer
        // and write to the store directly at the end.
        const auto cache = std::make_shared<PinningCache>(files);
        const QString replacement = write("replacement", "another run's copy");

        Script script;
        script.code = c.code;
        script.body = "new";
        bool placed = false;
        // Starts as true, so the check below also fails if Place() was never called. `placed`
        // cannot show that, as it is set when the placement is created.
        bool replaced = true;
        const RunOutput run = Run({{url.path(), script}}, 120, cache, [&](const OutputDirectory& output) {
            placed = true;
            return std::make_unique<ContestedPlacement>(output, cache, files->Root(), key, replacement, &replaced);
        });
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(run.json.size(), 1u);
        EXPECT_EQ(run.json[0]["status"].toString(), "ok") << run.err.toStdString();
        QFile copy(run.json[0]["file"].toString());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        // Shows which copy was placed: the replacement's text would appear here if the other run
        // had got in between.
        EXPECT_EQ(copy.readAll(), c.code == ResultCode::NotModified ? "cached" : "new");
        ASSERT_TRUE(placed);
        EXPECT_FALSE(replaced) << "another run replaced the entry before the copy was placed";
        EXPECT_FALSE(cache->IsPinned(key)) << "released once the URL ended";
        // The same write that was refused during placing now succeeds, so the refusal came from
        // the pin and not from a bad key or path.
        EXPECT_TRUE(files->Put(key, Brenvik::ioPath(replacement.toStdString()), 1700000000))
            << "nothing holds it after the run";
    }
}

// Holds each file at the moment of placing (on the thread that places files) until the test lets
// it go, so that what comes meanwhile finds its URL between its download and its report.
class HeldPlacement : public FilePlacement {
public:
    using FilePlacement::FilePlacement;

    QString Place(const QUrl& url, const QString& filename, std::time_t mtime, QString* error,
                  const QString& serverName) const override
    {
        {
            // The lock covers only the flag and the wait. It is released before the file is
            // placed, so Entered() and Release() are not blocked during the copying.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            // Bounded, so that a placing on the waiting thread itself fails the test instead of hanging it.
            m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_released; });
        }
        return FilePlacement::Place(url, filename, mtime, error, serverName);
    }

    // Asked repeatedly from the test's thread while the placing thread waits, hence the lock
    // around a plain bool. Nothing signals the entry itself.
    bool Entered() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }

    // The flag is set under the lock and is also the wait's condition, so a release that comes
    // before the wait begins is not lost.
    void Release()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    // Mutable because Place() is const in the base class but has to lock, wait and record its
    // entry.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable bool m_entered = false;
    bool m_released = false;
};

// A file on its way to its place has every byte: neither Ctrl-C nor the stall check may end its
// URL as failed meanwhile, which would report a placed file as cancelled or stalled.
TEST_F(RunControllerTest, AFileBeingPlacedEndsAsPlacedWhateverComesMeanwhile)
{
    struct Case {
        const char* why;
        double stallSeconds;
        bool interrupt;
    };
    const Case cases[] = {
        {"Ctrl-C while it is placed", 120, true},
        {"no bytes for longer than the stall timeout while it is placed", 0.05, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Both cases use the same output directory and name, so the file from the first must not
        // be there when the second is placed.
        QFile::remove(m_out.filePath("a.bin"));
        Script script;
        script.code = ResultCode::Written;
        script.body = "whole";
        // A borrowed pointer: Run owns the placement and destroys it before returning, so this may
        // be used only inside the second lambda.
        HeldPlacement* held = nullptr;
        const RunOutput run = Run(
            {{"/a.bin", script}}, c.stallSeconds, nullptr,
            [&held](const OutputDirectory& output) {
                auto placement = std::make_unique<HeldPlacement>(output, nullptr);
                // Taken before the return hands the ownership over to Run.
                held = placement.get();
                return placement;
            },
            [&](RunController& controller) {
                // Without this wait the interruption could arrive before the download had
                // finished, and the test would cover an ordinary cancellation instead.
                EXPECT_TRUE(Brenvik::Test::WaitFor([held] { return held->Entered(); }));
                if (c.interrupt) {
                    controller.Interrupt();
                } else {
                    // The stall check runs every tick: let many ticks pass the timeout.
                    QElapsedTimer clock;
                    clock.start();
                    // 0.05 s becomes 50 ms, and six times that is 300 ms, about 60 ticks. That
                    // stays far below the 5 s after which the held placement lets go by itself.
                    Brenvik::Test::WaitFor(
                        [&] { return clock.elapsed() > static_cast<qint64>(c.stallSeconds * 1000) * 6; });
                }
                // Needed after both branches, since the run cannot end while the file is held.
                held->Release();
            });
        EXPECT_TRUE(run.finished);
        ASSERT_EQ(run.json.size(), 1u);
        EXPECT_EQ(run.json[0]["status"].toString().toStdString(), "ok") << run.err.toStdString();
        // Even an interrupted run ends with 0 here, because its only file was placed completely.
        EXPECT_EQ(run.exitCode, 0);
        QFile placed(run.json[0]["file"].toString());
        // Reading the content back shows that the reported path leads to the complete file.
        EXPECT_TRUE(placed.open(QIODevice::ReadOnly) && placed.readAll() == "whole") << "the placed file is reported";
    }
}

} // namespace
