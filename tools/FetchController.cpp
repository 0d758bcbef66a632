/*
 * Drives a set of downloads from start to a single Finished signal. Start records a state for each
 * URL and hands it to the manager; the manager's signals and a periodic tick update that state
 * until End marks it ended, reports the result and asks CheckFinished whether the run is over.
 * Manager calls can re-enter this object through direct signals, so flags are set before such
 * calls and the ended flag is tested after them. Finished waits for the monitor to count no live
 * downloaders, or for a time limit.
 */
#include "tools/FetchController.h"

#include "DownloadManager/DownloadManager.h"
#include "tools/ConnectionChecker.h"
#include "tools/CustomizationManager.h"
#include "tools/FileCache.h"
#include "tools/MonitoredDownloader.h"
#include "tools/SecretScrubber.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <glog/logging.h>

#include <cstdio>
#include <vector>

namespace Brenvik::Fetch {

using Brenvik::Util::DownloadManager;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;

namespace {

constexpr std::time_t kUnknownMtime = 0xFFFFFFFF; // the downloader's "no Last-Modified"
// Also the precision of the stall check: a stall is noticed at the first tick after its limit, not
// at the exact moment.
constexpr int kTickMs = 250;
constexpr int kReleaseLimitMs = 10000;

// These strings are the "status" values of the JSON lines, so changing one changes the output
// format.
const char* StatusName(FetchController::Status status)
{
    switch (status) {
    case FetchController::Status::Ok:
        return "ok";
    case FetchController::Status::Cancelled:
        return "cancelled";
    case FetchController::Status::NetworkError:
        return "network-error";
    case FetchController::Status::FileError:
        return "file-error";
    }
    return "file-error";
}

} // namespace

FetchController::FetchController(const FetchOptions& options, std::shared_ptr<FileCache> cache,
                                 bool progressToTerminal, QObject* parent)
    : QObject(parent), m_options(options), m_output(options.outputDir, options.overwrite), m_cache(std::move(cache)),
      m_printer(stderr, progressToTerminal)
{
    auto checker = std::make_shared<ConnectionChecker>();
    auto customization = std::make_shared<CustomizationManager>(options.userAgent.toStdString());
    m_manager = std::make_unique<DownloadManager>(checker, customization);
    if (m_cache)
        m_manager->SetCache(m_cache);
    // The hook captures a plain pointer to a member, which stays valid because the destructor
    // destroys the manager, and with it the hook, before the monitor.
    DownloadMonitor* monitor = &m_monitor;
    m_manager->SetCustomCreateDownloader(
        [monitor](IDownloadObserver* observer,
                  const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker)
            -> std::unique_ptr<IDownloader> {
            return std::make_unique<MonitoredDownloader>(observer, connectionChecker, monitor);
        });

    // All direct: the manager lives on this thread and emits from inside its own calls.
    connect(m_manager.get(), &DownloadManager::DownloadComplete, this, &FetchController::OnDownloadComplete);
    connect(m_manager.get(), &DownloadManager::StartDownloading, this, &FetchController::OnStartDownloading);
    connect(m_manager.get(), &DownloadManager::Progress, this, &FetchController::OnProgress);

    // Downloaders die inside the manager's deferred call; look again once that call has returned.
    m_monitor.SetAllReleasedHandler(
        [this] { QMetaObject::invokeMethod(this, &FetchController::CheckFinished, Qt::QueuedConnection); });

    m_tick.setInterval(kTickMs);
    connect(&m_tick, &QTimer::timeout, this, &FetchController::OnTick);
    m_releaseLimit.setSingleShot(true);
    m_releaseLimit.setInterval(kReleaseLimitMs);
    // Keeps a downloader that is never released from holding up the end of the run. Finished is
    // emitted here with downloaders still alive, and the flag set first makes a later
    // CheckFinished return at once.
    connect(&m_releaseLimit, &QTimer::timeout, this, [this] {
        LOG(WARNING) << m_monitor.LiveDownloaders() << " downloads still held after every URL ended";
        m_finishedEmitted = true;
        emit Finished();
    });
}

FetchController::~FetchController()
{
    m_tick.stop();
    // Cleared before the reset below, so that downloaders destroyed there do not schedule
    // CheckFinished on an object that is going away.
    m_monitor.SetAllReleasedHandler({});
    // First: its downloaders report to the monitor and hand files to the cache.
    m_manager.reset();
}

void FetchController::Start()
{
    m_clock.start();
    // Every state exists before the first download begins. With a single loop, a URL that ended
    // inside Download could leave CheckFinished seeing only ended states, and Finished would come
    // too early.
    for (const QUrl& url : m_options.urls) {
        UrlState state;
        state.name = OutputDirectory::SafeName(url.fileName(QUrl::FullyDecoded));
        m_states.emplace(url, state);
        if (!m_options.quiet)
            m_printer.Add(url, state.name);
    }
    m_started = true;
    for (const QUrl& url : m_options.urls) {
        // Interrupted before the event loop got here: start nothing.
        if (m_interrupted) {
            End(url, Status::Cancelled, 1, {}, false, 0);
            continue;
        }
        // The stall countdown starts here, before the call, so time spent on connecting counts as
        // silence too.
        m_states[url].lastActivityMs = m_clock.elapsed();
        m_manager->Download(url);
    }
    m_tick.start();
    // Needed for an empty URL list, for which End never runs.
    CheckFinished();
}

void FetchController::Interrupt()
{
    if (m_finishedEmitted)
        return;
    // Before Start there are no states to cancel, so only the flag is kept, and Start then ends
    // each URL as cancelled.
    if (!m_started) {
        m_interrupted = true;
        return;
    }
    for (auto& [url, state] : m_states) {
        if (state.ended)
            continue;
        // Set only when an unfinished URL is found: an interrupt that arrives after every URL has
        // ended leaves the exit code as it was.
        m_interrupted = true;
        m_manager->Cancel(url);
        // The manager reports a cancel from inside Cancel only when the downloader had a file open.
        if (!state.ended)
            End(url, Status::Cancelled, 1, {}, false, 0);
    }
}

int FetchController::ExitCode() const
{
    // Tested first because cancelled URLs are counted in m_failures as well and would otherwise
    // give 1.
    if (m_interrupted)
        return 130;
    return m_failures > 0 ? 1 : 0;
}

void FetchController::OnStartDownloading(const QUrl& url, const QString&, const QString&, std::time_t cachedTime)
{
    // Uses find, not operator[]: an entry inserted for an unknown URL would never end and would
    // block CheckFinished.
    const auto it = m_states.find(url);
    if (it != m_states.end())
        it->second.cachedTime = cachedTime;
}

void FetchController::OnProgress(double fraction, const QUrl& url)
{
    const auto it = m_states.find(url);
    if (it != m_states.end())
        it->second.fraction = fraction;
}

void FetchController::OnDownloadComplete(int finishCode, const QUrl& url, const QString& filename)
{
    const auto it = m_states.find(url);
    // The first outcome stands. A further report for the same URL, for instance during the cancel
    // queued by End, must not count or print it twice.
    if (it == m_states.end() || it->second.ended)
        return;
    UrlState& state = it->second;
    switch (finishCode) {
    case 1:
        // A stall and an interrupt both arrive as code 1; the flag set by CancelStalled tells them
        // apart.
        End(url, state.stalled ? Status::NetworkError : Status::Cancelled, finishCode, {}, false, 0);
        return;
    case 2:
        End(url, Status::NetworkError, finishCode, {}, false, 0);
        return;
    case 3:
        End(url, Status::FileError, finishCode, {}, false, 0);
        return;
    default: // 0, and any code the manager counts as "file available"
        break;
    }

    const DownloadMonitor::Activity activity = m_monitor.ActivityOf(url);
    // For a cached file the time comes from what OnStartDownloading recorded, otherwise from the
    // download's result. An unknown time becomes 0, which is also what the JSON line shows.
    const bool fromCache = activity.finished && activity.lastResult.code == 1;
    std::time_t mtime = fromCache ? state.cachedTime : static_cast<std::time_t>(activity.lastResult.mtime);
    if (mtime == kUnknownMtime)
        mtime = 0;
    QString error;
    const QString placed = PlaceFile(url, filename, &error);
    if (placed.isEmpty()) {
        // The detailed error goes only to the log; the result line says just "file error", while
        // the JSON line keeps the manager's finish code.
        LOG(ERROR) << SecretScrubber::Url(url).toStdString() << ": " << error.toStdString();
        End(url, Status::FileError, finishCode, {}, fromCache, mtime);
        return;
    }
    End(url, Status::Ok, finishCode, placed, fromCache, mtime);
}

QString FetchController::PlaceFile(const QUrl& url, const QString& filename, QString* error)
{
    if (filename.isEmpty()) {
        *error = QStringLiteral("the download produced no file");
        return {};
    }
    // A cached copy stays in the cache; the entry is locked meanwhile, so no other run replaces
    // it halfway through the copy.
    const bool inCache = m_cache && m_cache->Contains(filename);
    // Declared outside the if so that the entry, and the lock it holds, lives until Place has
    // returned.
    Brenvik::Core::AbstractFileCache::Entry pin;
    if (inCache)
        pin = m_cache->Get(Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString()));
    return m_output.Place(filename, QFileInfo(filename).fileName(), inCache, error);
}

void FetchController::End(const QUrl& url, Status status, int finishCode, const QString& file, bool fromCache,
                          std::time_t mtime)
{
    UrlState& state = m_states[url];
    // Set before anything is reported, since CheckFinished below and the callers that test the
    // flag after Cancel depend on it.
    state.ended = true;
    if (status != Status::Ok)
        ++m_failures;

    if (m_options.json) {
        QJsonObject line;
        line.insert(QStringLiteral("url"), SecretScrubber::Url(url));
        line.insert(QStringLiteral("status"), QLatin1String(StatusName(status)));
        line.insert(QStringLiteral("finishCode"), finishCode);
        line.insert(QStringLiteral("file"), file.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(file));
        line.insert(QStringLiteral("mtime"), static_cast<double>(mtime));
        line.insert(QStringLiteral("fromCache"), fromCache);
        const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
        if (m_options.quiet) {
            std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
            // Flushed per line, so a program reading through a pipe gets each result when its URL
            // ends.
            std::fflush(stdout);
        } else {
            // Standard output may be the terminal the progress block is drawn on.
            m_printer.WriteAbove(stdout, text);
        }
    }

    QString reason;
    switch (status) {
    case Status::Ok:
        break;
    case Status::Cancelled:
        reason = QStringLiteral("cancelled");
        break;
    case Status::NetworkError:
        reason = state.stalled ? QStringLiteral("no data for %1 s").arg(m_options.stallTimeoutSeconds)
                               : QStringLiteral("network error");
        break;
    case Status::FileError:
        reason = QStringLiteral("file error");
        break;
    }
    if (!m_options.quiet) {
        // All values go in through one arg call, so a percent sign in a file name or URL is not
        // read as a placeholder.
        const QString text = status == Status::Ok
                                 ? QStringLiteral("%1  %2  done -> %3%4")
                                       .arg(state.name, ProgressPrinter::FormatBytes(double(QFileInfo(file).size())),
                                            file, fromCache ? QStringLiteral(" (from cache)") : QString())
                                 : QStringLiteral("%1  failed: %2 (%3)").arg(state.name, reason, SecretScrubber::Url(url));
        m_printer.Finish(url, text);
    } else if (status != Status::Ok && status != Status::Cancelled) {
        std::fprintf(stderr, "brenvik-fetch: %s: %s\n", SecretScrubber::Url(url).toLocal8Bit().constData(),
                     reason.toLocal8Bit().constData());
    }

    // Without a cache no task ends by itself. The file has been taken out of the downloader's
    // temporary directory by now, so the task can go; queued, to stay out of the manager's call.
    QMetaObject::invokeMethod(this, [this, url] { m_manager->Cancel(url); }, Qt::QueuedConnection);
    CheckFinished();
}

void FetchController::CancelStalled(const QUrl& url)
{
    UrlState& state = m_states[url];
    if (state.ended)
        return;
    // Must precede Cancel, which may call OnDownloadComplete before it returns; set later, the
    // stall would be reported as a cancellation.
    state.stalled = true;
    m_manager->Cancel(url);
    if (!state.ended)
        End(url, Status::NetworkError, 1, {}, false, 0);
}

void FetchController::OnTick()
{
    const qint64 now = m_clock.elapsed();
    // 2.5 seconds becomes 2500 ms; 0 turns the stall check off.
    const qint64 stallMs = static_cast<qint64>(m_options.stallTimeoutSeconds * 1000);
    // Collected here and cancelled after the loop, because a cancel can run End, which changes the
    // states and the printer being worked on.
    std::vector<QUrl> stalled;
    for (auto& [url, state] : m_states) {
        if (state.ended)
            continue;
        // Bytes on disk count as well as progress reports: a burst followed by silence can come
        // without a progress report.
        const qint64 bytes = m_monitor.DownloadedSize(url);
        const qint64 reports = m_monitor.ActivityOf(url).progressReports;
        // Any change counts, even a byte count that drops. With a limit of 120 s and the last
        // change seen at 10000 ms, the URL is stalled at the first tick at or after 130000 ms.
        if (bytes != state.seenBytes || reports != state.seenReports) {
            state.seenBytes = bytes;
            state.seenReports = reports;
            state.lastActivityMs = now;
        } else if (stallMs > 0 && now - state.lastActivityMs >= stallMs) {
            stalled.push_back(url);
        }
        if (!m_options.quiet)
            m_printer.Update(url, bytes, state.fraction, now);
    }
    for (const QUrl& url : stalled)
        CancelStalled(url);
    if (!m_options.quiet)
        m_printer.Render(now);
}

void FetchController::CheckFinished()
{
    if (m_finishedEmitted)
        return;
    for (const auto& [url, state] : m_states) {
        if (!state.ended)
            return;
    }
    // Runs once, although this method is called again each time the release handler fires:
    // restarting the limit on each call would keep pushing it back.
    if (!m_finishing) {
        m_finishing = true;
        m_tick.stop();
        if (!m_options.quiet)
            m_printer.Render(m_clock.elapsed());
        m_releaseLimit.start();
    }
    // Not over yet: the monitor's release handler queues another call, and the limit started above
    // bounds the wait.
    if (m_monitor.LiveDownloaders() > 0)
        return;
    m_releaseLimit.stop();
    // Set before the signal, so that a slot which leads back here cannot cause a second Finished.
    m_finishedEmitted = true;
    emit Finished();
}

} // namespace Brenvik::Fetch
