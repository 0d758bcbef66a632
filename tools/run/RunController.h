#pragma once

#include "tools/options/FetchOptions.h"
#include "tools/run/ObservedDownloader.h"
#include "tools/cache/PartialStore.h"
#include "tools/run/StdoutStream.h"
#include "tools/run/UrlOutcome.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <ctime>
#include <map>
#include <memory>
#include <vector>

namespace Brenvik::Util {
class DownloadManager;
}

namespace Brenvik::Fetch {

class FilePlacement;
class FileWorker;
class PinningCache;
class Reporter;
class RunTemporaryDir;

// Runs one invocation's downloads: starts them through one manager, at most --parallel at once
// and the rest in the order given as others end, cancels the ones that stall or that Ctrl-C interrupts, has each finished file placed, hands each outcome to
// the reporter and says the exit status. Lives on the main thread with its manager, whose event
// loop must run; owns the manager and destroys it before everything its downloaders point to
// (this object as their listener, the cache). Files are placed on a thread of its own,
// "Placement", in the order they finish (a stream to standard output or a device on this one),
// and their slots emptied after on another, "Slot removal"; a URL ends, and is reported, once its
// file is placed. The reporter and the placement outlive it.
class RunController : public QObject, private ObservedDownloader::Listener {
    Q_OBJECT

public:
    // The run's clocks, apart so that a test can make them short.
    struct Timing {
        int tickMs = 250;                 // progress redraw and stall check
        double stallTimeoutSeconds = 120; // no bytes and no report for this long fails a download; 0: never
        int releaseLimitMs = 10000;       // wait at most this long for the downloaders to go at the end
    };

    // `cache` may be null (no cache). `createInner` makes the downloader each URL runs on; empty
    // means the library's resumable one, continuing in `partials` when that is given (it must
    // outlive this). A URL whose slot there is busy or cannot be made downloads into a slot of its
    // own below `runDir`, when given (it must outlive this too).
    RunController(const FetchOptions& options, const Timing& timing, std::shared_ptr<PinningCache> cache,
                  Reporter& reporter, const FilePlacement& placement, ObservedDownloader::CreateInner createInner = {},
                  QObject* parent = nullptr, const PartialStore* partials = nullptr, RunTemporaryDir* runDir = nullptr);
    ~RunController() override;

    void Start();
    // Cancels every download still running; they end as cancelled.
    void Interrupt();
    // As ExitStatus::ForRun says for the URLs that failed.
    int ExitCode() const;

signals:
    // Every URL has ended and every downloader has been destroyed.
    void Finished();

private:
    struct UrlState {
        QString name; // what the progress line shows until the file is placed
        bool ended = false;
        bool running = false; // handed to the manager and not ended yet
        bool placing = false; // its file is on its way to its place on the file worker
        bool stalled = false; // cancelled by the stall timeout, reported as a network error
        std::time_t cachedTime = 0;
        double fraction = 0;
        ObservedDownloader* downloader = nullptr;      // the live one; owned by the manager
        bool finishSeen = false;                       // the downloader reported a finish
        Brenvik::Util::IDownloader::Result lastResult; // its latest finish report
        Brenvik::Util::DownloadReason reason;          // the manager's, for its DownloadComplete
        qint64 progressReports = 0;
        qint64 seenBytes = -1;
        qint64 seenReports = -1;
        qint64 lastActivityMs = 0;
        qint64 partialBytes = 0;  // bytes its file held when the download started
        bool resumeKnown = false; // the three below come from the downloader
        int attempts = 0;
        qint64 resumedFrom = 0;
        QString validator;
        QString slotValidator;  // what the slot's bytes came with when the download started
        qint64 slotTotal = -1;  // and the whole size they belong to
        // Where its bytes wait and what the downloader said they belong to; null: in no slot. Held
        // until its downloader is gone, which may still tell it something.
        std::shared_ptr<PartialStore::Record> slotRecord;
        bool slotSettled = false; // its bytes were kept or dropped
        bool slotShared = false;  // the slot is in the store that outlives the run
        QString serverName;       // -J: the name the server gave the file; empty: none or not asked
    };

    void DownloaderCreated() override;
    void DownloaderStarted(const QUrl& url, ObservedDownloader* downloader) override;
    void DownloaderProgressed(const QUrl& url) override;
    QString DownloaderFinished(const QUrl& url, const Brenvik::Util::IDownloader::Result& result) override;
    void DownloaderDestroyed(ObservedDownloader* downloader) override;

    void ConnectManager(ObservedDownloader::CreateInner createInner);
    // The library's resumable downloader for the URL being started.
    std::unique_ptr<Brenvik::Util::IDownloader> CreateResumable(
        Brenvik::Util::IDownloadObserver* observer,
        const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker);
    void CaptureResumeState(UrlState& state);
    void OnDownloadComplete(int finishCode, const QUrl& url, const QString& filename);
    void OnStartDownloading(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                            std::time_t cachedTime);
    void OnProgress(double fraction, const QUrl& url);
    void OnTick();
    void OnFileAvailable(const QUrl& url, int finishCode, const QString& filename);
    // The file worker has placed `outcome.file` (empty: `error`) and emptied the slot.
    void OnPlaced(UrlOutcome outcome, const QString& error);
    // Ends a URL whose file was placed (`outcome.file`) or could not be (empty: why in `error`).
    void Placed(UrlOutcome& outcome, const QString& error);
    // Ends `url` without a file.
    void Fail(const QUrl& url, UrlOutcome::Status status, int finishCode);
    // Why `url` failed: the program's own stall, else the manager's reason, else what the finish
    // code alone says.
    Brenvik::Util::DownloadReason FailureReason(const QUrl& url, UrlOutcome::Status status) const;
    void End(UrlOutcome outcome);
    // Lets go of the slot once nothing of this one can write to it any more.
    static void ReleaseSlot(UrlState& state);
    // The slot `url` downloads into as `name`: in `m_partials`, else in the run's own directory.
    PartialStore::Slot TakeSlot(const QUrl& url, const QString& name, UrlState& state);
    void CancelStalled(const QUrl& url);
    // What the download's row says instead of its bytes while it waits to retry; empty otherwise.
    void ShowState(const QUrl& url, const UrlState& state);
    // -O -: writes what the download's file gained to standard output; stops the download when
    // the file no longer starts with what went out.
    void FollowStream();
    // -O -, once complete: the rest of `filename`; empty and `*error` when it cannot be written.
    QString FinishStream(const QString& filename, const UrlState& state, QString* error, bool* changed);
    void CheckFinished();
    // Hands waiting URLs to the manager while fewer than --parallel run.
    void StartWaiting();

    using States = std::map<QUrl, UrlState>;
    // The state of `url`; end() when it has none.
    States::iterator Find(const QUrl& url);
    States::const_iterator Find(const QUrl& url) const;
    // The state of `url`, made empty when it has none.
    UrlState& StateOf(const QUrl& url);

    const FetchOptions m_options;
    const Timing m_timing;
    std::shared_ptr<PinningCache> m_cache; // pins each URL's entry until its outcome is reported
    Reporter& m_reporter;
    const FilePlacement& m_placement;
    const PartialStore* const m_partials;     // may be null: nothing is kept between runs
    RunTemporaryDir* const m_runDir;          // may be null: no slot of the run's own
    std::unique_ptr<PartialStore> m_runSlots; // below m_runDir, made when first needed
    QUrl m_startingUrl;                       // set while the manager starts it
    // -O - with a file the download grows: that file, followed to standard output as it grows.
    std::unique_ptr<StdoutStream> m_stream;
    QString m_streamFile;
    QUrl m_streamUrl;
    int m_streamAttempts = 0;    // the download's attempts when last followed
    bool m_followQueued = false; // a FollowStream is on its way through the event loop
    QString m_streamProblem;     // why the stream stopped the download; empty while it did not
    UrlOutcome::Status m_streamStatus = UrlOutcome::Status::NetworkError; // how that download ends
    States m_states; // sorted by URL, the order Ctrl-C and the stall check go through them in
    // Where each URL's state is in m_states, found without comparing URLs, which is costly.
    QHash<QUrl, States::iterator> m_index;
    std::map<QUrl, QString> m_checksums; // the digest each URL that has one must have
    std::map<ObservedDownloader*, QUrl> m_urlOfDownloader; // the live downloaders' URLs
    std::size_t m_nextUrl = 0;                             // index in m_options.urls of the next URL to start
    int m_running = 0;                                     // URLs with running set
    std::size_t m_ended = 0;                               // URLs with ended set
    int m_liveDownloaders = 0;
    QTimer m_tick;
    QTimer m_releaseLimit;
    QElapsedTimer m_clock;
    std::vector<int> m_failures; // the exit status of each failed URL
    bool m_started = false;
    bool m_interrupted = false;
    bool m_finishing = false;
    bool m_finishedEmitted = false;
    // Off this thread: m_files places finished files in the order they finish, then hands their
    // slots to m_slots to be emptied, which no report waits for. Reset first in the destructor,
    // m_files then m_slots, each waiting for its queued jobs: they use m_placement and the slots'
    // stores.
    std::unique_ptr<FileWorker> m_files;
    std::unique_ptr<FileWorker> m_slots;
    // Declared last and reset right after those: its downloaders use the members above.
    std::unique_ptr<Brenvik::Util::DownloadManager> m_manager;
};

} // namespace Brenvik::Fetch
