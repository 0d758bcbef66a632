#include "tools/run/RunController.h"

#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadManager.h"
#include "tools/run/ConnectionChecker.h"
#include "tools/run/CustomizationManager.h"
#include "tools/run/ExitStatus.h"
#include "tools/placement/FilePlacement.h"
#include "tools/placement/FileWorker.h"
#include "tools/placement/OutputDirectory.h"
#include "tools/cache/PartialStore.h"
#include "tools/cache/PinningCache.h"
#include "tools/terminal/FailureText.h"
#include "tools/terminal/Reporter.h"
#include "tools/placement/RunTemporaryDir.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <glog/logging.h>

#include <algorithm>
#include <utility>

namespace Brenvik::Fetch {

using Brenvik::Util::DownloadManager;
using Brenvik::Util::DownloadReason;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;
namespace FinishCode = Brenvik::Util::FinishCode;
namespace ResultCode = Brenvik::Util::ResultCode;
using Status = UrlOutcome::Status;

RunController::RunController(const FetchOptions& options, const Timing& timing, std::shared_ptr<PinningCache> cache,
                             Reporter& reporter, const FilePlacement& placement,
                             ObservedDownloader::CreateInner createInner, QObject* parent, const PartialStore* partials,
                             RunTemporaryDir* runDir)
    : QObject(parent), m_options(options), m_timing(timing), m_cache(std::move(cache)), m_reporter(reporter),
      m_placement(placement), m_partials(partials), m_runDir(runDir), m_files(std::make_unique<FileWorker>("Placement")),
      m_slots(std::make_unique<FileWorker>("Slot removal"))
{
    for (std::size_t i = 0; i < m_options.checksums.size() && i < m_options.urls.size(); ++i) {
        if (!m_options.checksums[i].isEmpty())
            m_checksums.emplace(m_options.urls[i], m_options.checksums[i]);
    }
    ConnectManager(std::move(createInner));

    m_tick.setInterval(m_timing.tickMs);
    connect(&m_tick, &QTimer::timeout, this, &RunController::OnTick);
    m_releaseLimit.setSingleShot(true);
    m_releaseLimit.setInterval(m_timing.releaseLimitMs);
    connect(&m_releaseLimit, &QTimer::timeout, this, [this] {
        LOG(WARNING) << m_liveDownloaders << " downloads still held after every URL ended";
        m_finishedEmitted = true;
        emit Finished();
    });
}

RunController::~RunController()
{
    m_tick.stop();
    // First: their jobs still move files out of the slots that the stores below hold, and each
    // placing hands its slot on to m_slots.
    m_files.reset();
    m_slots.reset();
    // Next: its downloaders report to this object and hand files to the cache.
    m_manager.reset();
}

void RunController::ConnectManager(ObservedDownloader::CreateInner createInner)
{
    auto checker = std::make_shared<ConnectionChecker>();
    auto customization = std::make_shared<CustomizationManager>(m_options.userAgent.toStdString());
    m_manager = std::make_unique<DownloadManager>(checker, customization);
    // -x, --noproxy and the proxy variables, read once, for every network manager of the run.
    Brenvik::Util::TransferSettings transfer;
    transfer.proxy = m_options.proxies;
    transfer.extraCaCertificates = m_options.caCertificates;
    // On libcurl a transfer thread does the HTTP and TLS work itself, where Qt's stack hands it to
    // an HTTP thread per network manager: more of them let many files at once use more cores.
    if (m_options.transport == Brenvik::Util::Transport::Curl)
        transfer.transferThreads = std::clamp(QThread::idealThreadCount(), 2, 4);
    m_manager->SetTransferEnvironment(std::make_shared<Brenvik::Util::TransferEnvironment>(transfer));
    if (m_cache)
        m_manager->SetCache(m_cache);
    // One limit for the whole run, shared by its downloads: the machine's link is what a user limits.
    m_manager->SetRateLimit(m_options.rateLimit);
    if (m_options.serverFileNames) {
        // The cached copy carries the name the server gave it, never the URL's: a 304 keeps it.
        m_manager->SetIsFileNamesDiffersFunc([](const Brenvik::ioPath&, const Brenvik::ioPath&) { return false; });
    }
    ObservedDownloader::Listener* listener = this;
    m_manager->SetCustomCreateDownloader(
        [this, listener,
         createInner](IDownloadObserver* observer,
                      const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker)
            -> std::unique_ptr<IDownloader> {
            const ObservedDownloader::CreateInner inner =
                createInner ? createInner : [this, connectionChecker](IDownloadObserver* wrapper) {
                    return CreateResumable(wrapper, connectionChecker);
                };
            return std::make_unique<ObservedDownloader>(observer, inner, listener);
        });

    // All direct: the manager lives on this thread and emits from inside its own calls.
    connect(m_manager.get(), &DownloadManager::DownloadComplete, this, &RunController::OnDownloadComplete);
    connect(m_manager.get(), &DownloadManager::StartDownloading, this, &RunController::OnStartDownloading);
    connect(m_manager.get(), &DownloadManager::Progress, this, &RunController::OnProgress);
}

std::unique_ptr<IDownloader> RunController::CreateResumable(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker)
{
    Brenvik::Util::ResumableDownloaderOptions options;
    options.retries = m_options.retries;
    options.maxRetryTimeMs = static_cast<int>(m_options.retryMaxTimeSeconds * 1000);
    options.stallTimeoutMs = static_cast<int>(m_options.stallTimeoutSeconds * 1000);
    options.connectTimeoutMs = m_options.connectTimeoutMs;
    options.maxTimeMs = m_options.maxTimeMs;
    options.transport = m_options.transport;
    options.useServerFileName = m_options.serverFileNames;
    const auto digest = m_checksums.find(m_startingUrl);
    if (digest != m_checksums.end())
        options.expectedDigest = digest->second;
    const auto it = Find(m_startingUrl);
    if (m_partials != nullptr && it != m_states.end()) {
        // The name it is placed under: the one a later run finds it by, and the one -c continues.
        const QString name = m_options.outputName.isEmpty() ? it->second.name : m_options.outputName;
        PartialStore::Slot slot = TakeSlot(m_startingUrl, name, it->second);
        options.partialFile = slot.file;
        options.partialValidator = slot.validator;
        options.partialTotal = slot.total;
        if (slot.record) {
            // Before the first byte of the body lands: the slot is made only then, so that an
            // answer without a body to keep (a 304) makes nothing, and a killed run's bytes are
            // continued only against the version they came from.
            options.onResumeState = [record = slot.record](const QString& validator, qint64 total) {
                record->Write(validator, total);
            };
        }
        it->second.partialBytes = slot.size;
        if (m_options.toStdout && !slot.file.isEmpty() && !m_stream) {
            m_stream = std::make_unique<StdoutStream>();
            m_streamFile = slot.file;
            m_streamUrl = m_startingUrl;
        }
        if (slot.size > 0)
            LOG(INFO) << "Continuing " << slot.file.toStdString() << " after its " << slot.size << " bytes";
    }
    // The run's downloads share the manager's connections and writer threads.
    return Brenvik::Util::CreateResumableDownloader(observer, connectionChecker, options,
                                                    m_manager->GetTransferEnvironment(), m_options.headers);
}

PartialStore::Slot RunController::TakeSlot(const QUrl& url, const QString& name, UrlState& state)
{
    const QString existing = m_placement.Streams() ? QString() : QDir(m_options.outputDir).filePath(name);
    const PartialStore* store = m_partials;
    PartialStore::Slot slot = store->Prepare(url, name, m_options.continueDownload, existing);
    if (slot.file.isEmpty()) {
        // Two downloads of the same bytes into one file would spoil both; the other run keeps
        // it, and this one's copy is placed as any other.
        if (slot.busy)
            LOG(WARNING) << "Another brenvik-fetch is downloading " << name.toStdString() << " into "
                         << m_options.outputDir.toStdString()
                         << "; downloading it separately, without keeping it for a later run";
        if (!m_runSlots && m_runDir != nullptr && !m_runDir->Path().isEmpty())
            m_runSlots = std::make_unique<PartialStore>(m_runDir->Path());
        store = m_runSlots.get();
        if (store != nullptr)
            slot = store->Prepare(url, name, m_options.continueDownload, existing);
    }
    if (!slot.file.isEmpty()) {
        state.slotRecord = slot.record;
        state.slotShared = store == m_partials;
        state.slotValidator = slot.validator;
        state.slotTotal = slot.total;
    }
    return slot;
}

RunController::States::iterator RunController::Find(const QUrl& url)
{
    return m_index.value(url, m_states.end());
}

RunController::States::const_iterator RunController::Find(const QUrl& url) const
{
    const auto it = m_index.constFind(url);
    return it != m_index.constEnd() ? States::const_iterator(*it) : m_states.cend();
}

RunController::UrlState& RunController::StateOf(const QUrl& url)
{
    const auto it = Find(url);
    if (it != m_states.end())
        return it->second;
    const auto added = m_states.emplace(url, UrlState()).first;
    m_index.insert(url, added);
    return added->second;
}

void RunController::CaptureResumeState(UrlState& state)
{
    const Brenvik::Util::IResumeStateSource* source =
        state.downloader != nullptr ? state.downloader->ResumeState() : nullptr;
    if (source == nullptr)
        return;
    state.resumeKnown = true;
    state.attempts = source->Attempts();
    state.resumedFrom = source->ResumedFrom();
    state.validator = source->ResumeValidator();
}

void RunController::Start()
{
    m_clock.start();
    for (const QUrl& url : m_options.urls) {
        UrlState state;
        state.name = OutputDirectory::FileName(url.fileName(QUrl::FullyDecoded));
        m_reporter.Added(url, state.name);
        const auto [it, added] = m_states.emplace(url, std::move(state));
        if (added)
            m_index.insert(url, it);
    }
    m_started = true;
    // Interrupted before the event loop got here: start nothing.
    if (m_interrupted) {
        for (const QUrl& url : m_options.urls)
            Fail(url, Status::Cancelled, FinishCode::Cancelled);
    }
    StartWaiting();
    m_tick.start();
    CheckFinished();
}

void RunController::StartWaiting()
{
    while (!m_interrupted && m_running < m_options.parallel && m_nextUrl < m_options.urls.size()) {
        const QUrl url = m_options.urls[m_nextUrl++];
        UrlState& state = StateOf(url);
        if (state.ended)
            continue;
        state.running = true;
        ++m_running;
        state.lastActivityMs = m_clock.elapsed();
        // -N: the file already there is what the server is asked about, by its own time.
        if (m_options.timestamping && m_cache && !m_placement.Streams()) {
            const QString name = m_options.outputName.isEmpty() ? state.name : m_options.outputName;
            m_cache->PreferLocal(Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString()),
                                 QDir(m_options.outputDir).filePath(name));
        }
        // May end the URL before it returns. The factory is called from inside, for this URL.
        const QUrl outer = std::exchange(m_startingUrl, url);
        m_manager->Download(url);
        m_startingUrl = outer;
    }
}

void RunController::Interrupt()
{
    if (m_finishedEmitted)
        return;
    if (!m_started) {
        m_interrupted = true;
        return;
    }
    for (auto& [url, state] : m_states) {
        // One being placed has its whole file already: it ends as the placing does.
        if (state.ended || state.placing)
            continue;
        m_interrupted = true;
        if (state.running)
            m_manager->Cancel(url);
        // The manager reports a cancel from inside Cancel only when the downloader had a file open.
        if (!state.ended)
            Fail(url, Status::Cancelled, FinishCode::Cancelled);
    }
}

int RunController::ExitCode() const
{
    return ExitStatus::ForRun(m_failures, m_interrupted);
}

void RunController::DownloaderCreated()
{
    ++m_liveDownloaders;
}

void RunController::DownloaderStarted(const QUrl& url, ObservedDownloader* downloader)
{
    const auto it = Find(url);
    if (it == m_states.end())
        return;
    it->second.downloader = downloader;
    const auto [known, added] = m_urlOfDownloader.emplace(downloader, url);
    if (!added && known->second != url) {
        // Reused for another URL: the earlier one no longer has it.
        UrlState& earlier = StateOf(known->second);
        if (earlier.downloader == downloader)
            earlier.downloader = nullptr;
        ReleaseSlot(earlier);
        known->second = url;
    }
}

void RunController::DownloaderProgressed(const QUrl& url)
{
    const auto it = Find(url);
    if (it != m_states.end())
        ++it->second.progressReports;
    // Out of the downloader's report: a stream that fails cancels the download.
    if (m_stream && url == m_streamUrl && !m_followQueued) {
        m_followQueued = true;
        QMetaObject::invokeMethod(this, &RunController::FollowStream, Qt::QueuedConnection);
    }
}

void RunController::FollowStream()
{
    m_followQueued = false;
    const auto it = Find(m_streamUrl);
    if (!m_stream || it == m_states.end() || it->second.ended)
        return;
    UrlState& state = it->second;
    const Brenvik::Util::IResumeStateSource* source =
        state.downloader != nullptr ? state.downloader->ResumeState() : nullptr;
    if (source != nullptr && source->Attempts() != m_streamAttempts) {
        // Another attempt may have started the file again instead of continuing it.
        if (m_streamAttempts > 0)
            m_stream->CheckAgain();
        m_streamAttempts = source->Attempts();
    }
    QString error;
    if (m_stream->Follow(m_streamFile, &error))
        return;
    LOG(WARNING) << "Stopping the download for standard output: " << error.toStdString();
    m_streamProblem = error;
    m_streamStatus = m_stream->Changed() ? Status::NetworkError : Status::FileError;
    const QUrl url = m_streamUrl;
    // The manager may report the cancel from inside Cancel: OnDownloadComplete ends it then.
    m_manager->Cancel(url);
    if (!StateOf(url).ended)
        Fail(url, m_streamStatus, FinishCode::Cancelled);
}

QString RunController::FinishStream(const QString& filename, const UrlState& state, QString* error, bool* changed)
{
    if (state.attempts > 1 || m_streamAttempts > 1)
        m_stream->CheckAgain();
    if (!m_stream->Finish(filename, error)) {
        *changed = m_stream->Changed();
        return {};
    }
    // A cached copy stays in the cache; a file of the run's own goes.
    if (!(m_cache && m_cache->Contains(filename)) && filename != m_streamFile)
        QFile::remove(filename);
    return QStringLiteral("-");
}

QString RunController::DownloaderFinished(const QUrl& url, const IDownloader::Result& result)
{
    const auto it = Find(url);
    if (it == m_states.end())
        return {};
    it->second.finishSeen = true;
    it->second.lastResult = result;
    CaptureResumeState(it->second);
    if (!m_options.serverFileNames || it->second.downloader == nullptr || result.code != ResultCode::Written)
        return {};
    UrlState& state = it->second;
    state.serverName = state.downloader->ServerFileName();
    // Renamed before the manager hands it to the cache, which keeps a copy under its file's name:
    // a later run answered from the cache (a 304 names nothing) places it under the same name.
    const QFileInfo file(result.filename);
    if (state.serverName.isEmpty() || file.fileName() == state.serverName || m_placement.Streams() ||
        !m_options.outputName.isEmpty())
        return {};
    const QString moved = file.dir().filePath(state.serverName);
    // Beside its slot's own files: never over one of them.
    if (state.serverName == QLatin1String("validator") || QFileInfo::exists(moved) ||
        !QFile::rename(result.filename, moved))
        return {};
    return moved;
}

void RunController::DownloaderDestroyed(ObservedDownloader* downloader)
{
    const auto known = m_urlOfDownloader.find(downloader);
    if (known != m_urlOfDownloader.end()) {
        UrlState& state = StateOf(known->second);
        if (state.downloader == downloader)
            state.downloader = nullptr;
        ReleaseSlot(state);
        m_urlOfDownloader.erase(known);
    }
    // Downloaders die inside the manager's deferred call; look again once that call has returned.
    if (--m_liveDownloaders == 0)
        QMetaObject::invokeMethod(this, &RunController::CheckFinished, Qt::QueuedConnection);
}

void RunController::OnStartDownloading(const QUrl& url, const QString&, const QString&, std::time_t cachedTime)
{
    const auto it = Find(url);
    if (it != m_states.end())
        it->second.cachedTime = cachedTime;
}

void RunController::OnProgress(double fraction, const QUrl& url)
{
    const auto it = Find(url);
    if (it != m_states.end())
        it->second.fraction = fraction;
}

void RunController::OnDownloadComplete(int finishCode, const QUrl& url, const QString& filename)
{
    const auto it = Find(url);
    if (it == m_states.end() || it->second.ended || it->second.placing)
        return;
    // Now: the record is the one of this report only while its signal is being delivered.
    it->second.reason = m_manager->FinishReason(url);
    switch (finishCode) {
    case FinishCode::Cancelled:
        if (!m_streamProblem.isEmpty() && url == m_streamUrl)
            Fail(url, m_streamStatus, finishCode);
        else
            Fail(url, it->second.stalled ? Status::NetworkError : Status::Cancelled, finishCode);
        return;
    case FinishCode::NetworkFailure: Fail(url, Status::NetworkError, finishCode); return;
    case FinishCode::FileFailure: Fail(url, Status::FileError, finishCode); return;
    default: // FileAvailable, and any code the manager counts as "file available"
        OnFileAvailable(url, finishCode, filename);
        return;
    }
}

void RunController::OnFileAvailable(const QUrl& url, int finishCode, const QString& filename)
{
    UrlState& state = StateOf(url);
    UrlOutcome outcome;
    outcome.url = url;
    outcome.finishCode = finishCode;
    outcome.fromCache = state.finishSeen && state.lastResult.code == ResultCode::NotModified;
    outcome.mtime = outcome.fromCache ? state.cachedTime : static_cast<std::time_t>(state.lastResult.mtime);
    if (outcome.mtime == Brenvik::Util::kNoLastModified)
        outcome.mtime = 0;
    // -N: a copy that is still current stays as it is, untouched.
    const bool mayBeCurrent = m_options.timestamping && outcome.fromCache;
    if (!m_placement.Streams()) {
        // The rename and the time go to m_files; this thread learns the outcome in OnPlaced. A
        // placed file leaves nothing in its slot worth keeping, and a file that cannot be placed
        // is not to be trusted: either way m_slots empties the slot once the file has left it,
        // while the report goes on without waiting for it.
        state.placing = true;
        std::shared_ptr<PartialStore::Record> record;
        if (state.slotRecord && !std::exchange(state.slotSettled, true))
            record = state.slotRecord;
        auto placed = std::make_shared<std::pair<UrlOutcome, QString>>(std::move(outcome), QString());
        const FilePlacement& placement = m_placement;
        FileWorker* const emptier = m_slots.get();
        m_files->Post(
            [&placement, emptier, placed, filename, mayBeCurrent, serverName = state.serverName, record] {
                UrlOutcome& result = placed->first;
                result.size = QFileInfo(filename).size();
                const QString current = mayBeCurrent ? placement.CurrentCopy(filename, result.mtime) : QString();
                result.file = current.isEmpty()
                                  ? placement.Place(result.url, filename, result.mtime, &placed->second, serverName)
                                  : current;
                result.kept = !current.isEmpty();
                if (record)
                    emptier->Post([record] { record->Drop(); });
            },
            [this, placed] { OnPlaced(std::move(placed->first), placed->second); });
        return;
    }
    QString error;
    outcome.size = QFileInfo(filename).size();
    const QString current = mayBeCurrent ? m_placement.CurrentCopy(filename, outcome.mtime) : QString();
    bool changed = false;
    if (m_stream && url == m_streamUrl && !filename.isEmpty())
        outcome.file = FinishStream(filename, state, &error, &changed);
    else
        outcome.file =
            current.isEmpty() ? m_placement.Place(url, filename, outcome.mtime, &error, state.serverName) : current;
    outcome.kept = !current.isEmpty();
    if (changed) {
        outcome.status = Status::NetworkError;
        outcome.reason.category = DownloadReason::Category::BadResponse;
        outcome.reason.message = error;
        End(outcome);
        return;
    }
    Placed(outcome, error);
}

void RunController::OnPlaced(UrlOutcome outcome, const QString& error)
{
    const auto it = Find(outcome.url);
    if (it == m_states.end() || !it->second.placing)
        return;
    it->second.placing = false;
    Placed(outcome, error);
}

void RunController::Placed(UrlOutcome& outcome, const QString& error)
{
    if (outcome.file.isEmpty()) {
        outcome.status = Status::FileError;
        outcome.reason.category = DownloadReason::Category::FileError;
        outcome.reason.message = error;
    } else {
        outcome.status = Status::Ok;
        outcome.reason = StateOf(outcome.url).reason;
        outcome.reason.category =
            outcome.fromCache ? DownloadReason::Category::NotModified : DownloadReason::Category::None;
    }
    End(outcome);
}

void RunController::Fail(const QUrl& url, Status status, int finishCode)
{
    UrlOutcome outcome;
    outcome.url = url;
    outcome.status = status;
    outcome.finishCode = finishCode;
    outcome.reason = FailureReason(url, status);
    End(outcome);
}

DownloadReason RunController::FailureReason(const QUrl& url, Status status) const
{
    using Category = DownloadReason::Category;
    const auto it = Find(url);
    DownloadReason reason;
    if (it != m_states.end() && it->second.stalled) {
        reason.category = Category::Stalled;
        reason.message = QStringLiteral("no data for %1 s").arg(m_timing.stallTimeoutSeconds);
        return reason;
    }
    if (!m_streamProblem.isEmpty() && url == m_streamUrl) {
        reason.category = status == Status::NetworkError ? Category::BadResponse : Category::FileError;
        reason.message = m_streamProblem;
        return reason;
    }
    if (status == Status::Cancelled) {
        reason.category = Category::Cancelled;
        return reason;
    }
    if (it != m_states.end()) {
        const Category given = it->second.reason.category;
        if (given != Category::Unknown && given != Category::None && given != Category::NotModified &&
            given != Category::Cancelled)
            return it->second.reason;
    }
    // A downloader that gives no reason: the finish code is all there is.
    reason.category = status == Status::FileError ? Category::FileError : Category::OtherNetwork;
    return reason;
}

void RunController::End(UrlOutcome outcome)
{
    const QUrl url = outcome.url;
    UrlState& state = StateOf(url);
    if (!state.ended)
        ++m_ended;
    state.ended = true;
    if (state.running) {
        state.running = false;
        --m_running;
    }
    if (outcome.status != Status::Ok)
        m_failures.push_back(ExitStatus::ForFailure(outcome.reason));
    outcome.name = state.name;
    if (!state.resumeKnown)
        CaptureResumeState(state);
    outcome.attempts = state.attempts;
    outcome.resumedFrom = state.resumedFrom;
    if (outcome.status == Status::Ok && state.partialBytes > 0 && state.resumedFrom == 0 && !outcome.fromCache)
        outcome.note =
            QStringLiteral("the server sent the whole file instead of the rest: downloaded again from byte 0");
    if (state.slotRecord && !std::exchange(state.slotSettled, true)) {
        // A whole file has left the slot by now. Bytes of a failed write are not to be trusted,
        // and a cancel or a network failure leaves bytes worth continuing.
        // Bytes of a file that came whole with the wrong digest are no start for the next run.
        if ((outcome.status == Status::Cancelled || outcome.status == Status::NetworkError) &&
            outcome.reason.category != DownloadReason::Category::ChecksumMismatch) {
            // What the downloader said before the body came, else what it says now; the total is
            // known only for the version the slot held.
            QString validator = state.validator;
            qint64 total = validator == state.slotValidator ? state.slotTotal : -1;
            QString recorded;
            qint64 recordedTotal = -1;
            if (state.slotRecord && state.slotRecord->Last(&recorded, &recordedTotal)) {
                validator = recorded;
                total = recordedTotal;
            }
            state.slotRecord->Keep(validator, total);
            // Only the shared store outlives the run; the run's own slots go with it.
            outcome.continuable = state.slotShared;
        } else {
            state.slotRecord->Drop();
        }
    }
    ReleaseSlot(state);
    m_reporter.Ended(outcome);
    // The copy is placed, or there is none to place.
    if (m_cache)
        m_cache->Release(Brenvik::Core::AbstractFileCache::MakeCacheKey(url.toString().toStdString()));

    // Without a cache no task ends by itself. The file has been taken out of the downloader's
    // temporary directory by now, so the task can go; queued, to stay out of the manager's call.
    QMetaObject::invokeMethod(
        this, [this, url] { m_manager->Cancel(url); }, Qt::QueuedConnection);
    // After that cancel, so that the task is gone before the next one comes; and out of the
    // manager's call, which may still be on the stack.
    if (m_nextUrl < m_options.urls.size())
        QMetaObject::invokeMethod(this, &RunController::StartWaiting, Qt::QueuedConnection);
    CheckFinished();
}

void RunController::ReleaseSlot(UrlState& state)
{
    // A cancelled downloader may still be writing its last bytes until it is destroyed.
    if (state.ended && state.downloader == nullptr)
        state.slotRecord.reset();
}

void RunController::CancelStalled(const QUrl& url)
{
    UrlState& state = StateOf(url);
    if (state.ended || state.placing)
        return;
    state.stalled = true;
    m_manager->Cancel(url);
    if (!state.ended)
        Fail(url, Status::NetworkError, FinishCode::Cancelled);
}

void RunController::OnTick()
{
    const qint64 now = m_clock.elapsed();
    const auto stallMs = static_cast<qint64>(m_timing.stallTimeoutSeconds * 1000);
    std::vector<QUrl> stalled;
    for (auto& [url, state] : m_states) {
        // A file being placed has all its bytes: it neither stalls nor changes its row.
        if (state.ended || state.placing)
            continue;
        if (!state.running) {
            m_reporter.Progress(url, 0, 0, now);
            continue;
        }
        // Bytes on disk count as well as progress reports: a burst followed by silence can come
        // without a progress report.
        const qint64 bytes = state.downloader != nullptr ? state.downloader->GetDownloadedSize() : 0;
        if (bytes != state.seenBytes || state.progressReports != state.seenReports) {
            state.seenBytes = bytes;
            state.seenReports = state.progressReports;
            state.lastActivityMs = now;
        } else if (stallMs > 0 && now - state.lastActivityMs >= stallMs) {
            stalled.push_back(url);
        }
        m_reporter.Progress(url, bytes, state.fraction, now);
        ShowState(url, state);
    }
    if (m_stream)
        FollowStream();
    for (const QUrl& url : stalled)
        CancelStalled(url);
    m_reporter.Render(now);
}

void RunController::ShowState(const QUrl& url, const UrlState& state)
{
    using Phase = Brenvik::Util::IDownloadStatusSource::Phase;
    const Brenvik::Util::IDownloadStatusSource* source =
        state.downloader != nullptr ? state.downloader->StatusSource() : nullptr;
    const Brenvik::Util::IDownloadStatusSource::Status status =
        source != nullptr ? source->CurrentStatus() : Brenvik::Util::IDownloadStatusSource::Status();
    if (status.phase != Phase::WaitingToRetry) {
        m_reporter.State(url, {});
        return;
    }
    const qint64 waitMs = std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(status.nextAttemptAt));
    const Brenvik::Util::IResumeStateSource* resume = state.downloader->ResumeState();
    // The attempt to come; the count of --retry starts again after an attempt that brought bytes.
    const int next = resume != nullptr ? resume->Attempts() + 1 : 0;
    QString text = QStringLiteral("retrying in %1 s").arg((waitMs + 999) / 1000);
    if (next > 0)
        text += next <= m_options.retries + 1 ? QStringLiteral(" (attempt %1 of %2)").arg(next).arg(m_options.retries + 1)
                                              : QStringLiteral(" (attempt %1)").arg(next);
    const DownloadReason why = state.downloader->FinishReason();
    using Category = DownloadReason::Category;
    if (why.category != Category::Unknown && why.category != Category::None && why.category != Category::NotModified)
        text += QStringLiteral(": ") + FailureText(why);
    m_reporter.State(url, text, QStringLiteral("retry %1").arg(next));
}

void RunController::CheckFinished()
{
    if (m_finishedEmitted)
        return;
    if (m_ended < m_states.size())
        return;
    if (!m_finishing) {
        m_finishing = true;
        m_tick.stop();
        m_reporter.RunEnded(m_clock.elapsed());
        m_releaseLimit.start();
    }
    if (m_liveDownloaders > 0)
        return;
    m_releaseLimit.stop();
    m_finishedEmitted = true;
    emit Finished();
}

} // namespace Brenvik::Fetch
