/*
 * Runs one download as a state machine: StartAttempt asks for the file from the byte where the
 * copy on disk ends, OnAnswer chooses between appending and overwriting, and OnAttemptEnded sorts
 * out how the attempt ended. Each ending that leaves a file open goes through CloseThen, which
 * waits until the writer has let the file go, and Proceed then does what the current closing state
 * stands for. m_stop carries the reason for a deliberate stop into OnAttemptEnded, while
 * ResumePolicy decides on retries and restarts. File sizes are read from disk between attempts, so
 * a new attempt may begin only when no write is pending.
 */
#include "DownloadManager/DownloaderQt/ResumableDownloaderQt.h"

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/Engine/DownloadAttempt.h"
#include "DownloadManager/Engine/DownloadEnd.h"
#include "DownloadManager/Engine/DownloadOutcome.h"
#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/Environment/WriterThread.h"
#include "DownloadManager/Engine/DownloadFiles.h"
#include "DownloadManager/Engine/DownloadStart.h"
#include "DownloadManager/Engine/ResponseHeaders.h"
#include "DownloadManager/Engine/InfoLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkReply>
#include <QRandomGenerator>

#include <glog/logging.h>

#include <algorithm>
#include <any>
#include <utility>

namespace Brenvik::Util {

namespace {

using namespace ReplyInfo;
using std::chrono::milliseconds;

using ResponseHeaders::ContentRange;
using ResponseHeaders::ParseContentRange;

// A server's text quoted in a reason: no control byte reaches a log line or a terminal.
QString Printable(const QByteArray& raw)
{
    QByteArray text = raw.left(200);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only 0x20 to 0x7e stay. ESC (0x1b), DEL (0x7f) and both bytes of a UTF-8 "é" (0xC3 0xA9)
        // each become '?', so the text is plain ASCII by the time it is decoded.
        if (byte < 0x20 || byte >= 0x7f)
            c = '?';
    }
    return QString::fromLatin1(text);
}

} // namespace

WriterThreadPool::StartFunc ResumableDownloaderQt::s_startWriterThread = &WriterThreadPool::StartLowestPriority;

ResumableDownloaderQt::ResumableDownloaderQt(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, QObject* parent)
    : ResumableDownloaderQt(observer, connectionChecker, options, nullptr, parent)
{}

ResumableDownloaderQt::ResumableDownloaderQt(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
    const ResumableDownloaderOptions& options, std::shared_ptr<WriterThreadPool> writerThreads, QObject* parent)
    : QObject(parent), m_observer(observer), m_connectionChecker(connectionChecker), m_options(options)
{
    // The hooks capture a raw `this`, as do the lambdas handed to DownloaderParts below. They stay
    // valid because the destructor destroys m_parts before any other member goes.
    IDownloadAttempt::Hooks hooks;
    hooks.redirected = [this](const QUrl& target) { OnRedirected(target); };
    hooks.answered = [this](const AttemptResult& answer) { return OnAnswer(answer); };
    // The second figure is ignored: it knows nothing of the bytes kept from earlier attempts, so
    // OnProgress works with m_total and m_offset instead.
    hooks.progress = [this](qint64 received, qint64) { OnProgress(received); };
    // Attempts while the network is gone would only use up the retries: this one ends for a retry.
    hooks.offline = [this] { StopReply(Stop::Offline); };
    hooks.ended = [this](const AttemptResult& result) { OnAttemptEnded(result); };
    // The path is passed as a function because m_path is still empty here and can change later, in
    // Download, OnRedirected and OnAnswer. A file that has to be reopened must get the path of
    // that moment.
    m_parts = std::make_unique<DownloaderParts>(
        *this, std::move(writerThreads), s_startWriterThread,
        [this](const QByteArray& chunk) { emit WriteData(chunk); }, [this] { return m_path; }, m_connectionChecker,
        std::move(hooks), m_options.transport);
    m_parts->attempt->SetTimeouts(m_options.connectTimeoutMs, m_options.stallTimeoutMs);
    m_parts->channel->Allowance().SetRate(m_options.rateLimitBytesPerSecond);
    m_parts->network.UseLogin(m_options.login);
    m_parts->ConnectWriter(*this, [this](int code) { OnWriterFinished(code); });

    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { OnRetryTimer(); });
    m_deadlineTimer.setSingleShot(true);
    connect(&m_deadlineTimer, &QTimer::timeout, this, [this] { OnDeadline(); });
}

ResumableDownloaderQt::~ResumableDownloaderQt()
{
    // Must come first: the hooks and the path function use members of this object, which would
    // otherwise be destroyed in an order set by their declarations.
    m_parts.reset();
}

QString ResumableDownloaderQt::ResumeValidator() const
{
    // The ETag wins when both are known. An empty result means that nothing identifies the version
    // of the kept bytes.
    return m_etag.isEmpty() ? m_lastModified : m_etag;
}

qint64 ResumableDownloaderQt::GetDownloadedSize()
{
    // The writer has no size once it let its file go, which it may do during this call.
    const qint64 size = m_parts->writer->GetSize();
    // An open file of zero bytes takes the fallback too. That is consistent, since OnAnswer sets
    // m_closedSize to the channel's start offset when it opens the file.
    return size > 0 ? size : m_closedSize.load();
}

void ResumableDownloaderQt::SetAutoRemoveTemporaryFiles(bool autoRemove)
{
    // Download reads this when it creates the temporary directory, so a later change does not
    // reach a download that is already running.
    m_autoRemoveTemporaryFiles = autoRemove;
}

void ResumableDownloaderQt::SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func)
{
    // Consulted only after a 304, to decide whether the cached copy can stand for the file under
    // its present name.
    m_isFileNamesDiffersFunc = func;
}

void ResumableDownloaderQt::Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                                     std::time_t cachedTime)
{
    // Everything that belongs to one run is reset below, before the first step that can fail,
    // because NotifyFinished reports from these fields. m_stop is left to StartAttempt, which
    // clears it for each attempt.
    Q_ASSERT(QThread::currentThread() == thread());
    m_requestUrl = url;
    m_userAgent = userAgent;
    m_cachedFile = cachedFile;
    m_cachedTime = cachedTime;
    m_refetched = false;
    m_parts->follower.Reset(url);
    m_attempts = 0;
    m_sinceStart.start();
    m_resumedFrom = 0;
    // While this is false, the next accepted answer fixes m_resumedFrom. RestartFromZero clears it
    // again, so that the figure describes the bytes that were really kept.
    m_resumeDecided = false;
    m_fruitless = 0;
    // -1 stands for an unknown size, and every check against m_total is skipped while it is
    // negative.
    m_total = -1;
    m_mtime = kNoLastModified;
    m_etag.clear();
    m_lastModified.clear();
    m_restartedFromZero = false;
    m_restartWhy.reset();
    m_writeFailed = false;
    m_nextAttemptAt = QDateTime();
    m_serverFileName.clear();
    m_result = {};
    m_reason = {};
    // The digest is set up only when the writer thread has started, so the reason reported is that
    // of the first failure. No file is open yet, hence the direct NotifyFinished without
    // CloseThen.
    std::optional<DownloadReason> unable = DownloadStart::StartWriterThread(*m_parts->writerThread, url);
    if (!unable)
        unable = DownloadStart::ExpectDigest(*m_parts->channel, m_options.expectedDigest, url);
    if (unable) {
        m_result = {ResultCode::LocalFailure, 0, {}};
        m_reason = *unable;
        NotifyFinished();
        return;
    }
    if (!m_options.partialFile.isEmpty()) {
        // The host's validator comes as one string, and its first character tells the kind: a
        // value such as "abc" with its quotes goes to m_etag, a date such as Tue, 01 Jan goes to
        // m_lastModified.
        m_path = m_options.partialFile;
        (m_options.partialValidator.startsWith(QLatin1Char('"')) ? m_etag : m_lastModified) =
            m_options.partialValidator;
        m_total = m_options.partialTotal;
        // Set before the check that follows, which puts it back to 0 when it drops the kept bytes.
        m_closedSize = FileSize();
        DropUnusablePartial();
    } else {
        if (!m_parts->NewDirectory(m_autoRemoveTemporaryFiles)) {
            LOG(ERROR) << "ResumableDownloaderQt: failed to create a temporary directory";
            m_result = {ResultCode::LocalFailure, 0, {}};
            m_reason = FileReason(QStringLiteral("cannot create a temporary directory in"), QDir::tempPath(), {});
            NotifyFinished();
            return;
        }
        // A first name only, taken from the URL. A redirection or the server's own file name may
        // replace it as long as no file exists at this path.
        m_path = m_parts->tempDir->path() + QDir::separator() + DownloadFiles::NameFor(url);
        m_closedSize = 0;
    }
    // Started once for the whole run, so retries, waits and pauses all count against the limit.
    // Enter stops the timer on reaching Done.
    if (m_options.maxTimeMs > 0)
        m_deadlineTimer.start(m_options.maxTimeMs);
    StartAttempt();
}

qint64 ResumableDownloaderQt::FileSize() const
{
    // A fresh QFileInfo on each call, since an existing one may answer from its cache. A missing
    // file counts as 0 bytes, which makes StartAttempt ask for the whole file.
    const QFileInfo info(m_path);
    return info.exists() ? info.size() : 0;
}

QString ResumableDownloaderQt::ReportedFile() const
{
    return QFileInfo::exists(m_path) ? m_path : QString();
}

void ResumableDownloaderQt::StartAttempt()
{
    // A reason left from an earlier attempt would make OnAnswer turn down the new answer.
    m_stop = Stop::None;
    ++m_attempts;
    // The offset comes from the disk, not from a counter, so the writer must have closed the file
    // by now. With 1000 bytes on disk the attempt asks for byte 1000 and what follows.
    m_offset = FileSize();
    // Kept apart from m_offset, which OnAnswer sets to 0 when the server sends the whole file
    // again. AttemptFailed needs the old size to tell whether the attempt gained anything.
    m_sizeBeforeAttempt = m_offset;

    // After a Refetch decision the cached time is passed as 0, because the same time sent again
    // could bring the same 304.
    m_spec = RequestPlan{m_userAgent, m_extraHeaders, m_refetched ? 0 : m_cachedTime, m_offset, {}};
    // Without it a changed file would be spliced onto the old bytes.
    const QByteArray validator = ResumeValidator().toLatin1();
    // A validator that is not safe is left out rather than sent. MisfitRange then still compares
    // the total and the validators of the answer with the ones kept.
    if (m_offset > 0 && ResponseHeaders::IsSafeValidator(validator))
        m_spec.ifRange = validator;
    LOG_IF(INFO, InfoIsWritten()) << "Attempt " << m_attempts << " to download " << LogUrl(m_requestUrl)
                                  << (m_offset > 0 ? " from byte " + std::to_string(m_offset) : std::string());
    // Must precede Start, since OnAnswer takes an answer only in this state.
    Enter(State::Connecting);
    m_parts->attempt->Start(m_spec, m_requestUrl);
}

// Decides whether the body of an answer is kept, and where. The order matters: first check that
// the range fits, then take over the validators, tell the host, choose the name, and open the file
// last. An answer turned down before the file is opened leaves the bytes on disk as they were.
IDownloadAttempt::Verdict ResumableDownloaderQt::OnAnswer(const AttemptResult& answer)
{
    if (m_stop != Stop::None || m_state != State::Connecting)
        return {};
    const int status = answer.httpStatus;
    if (status < 200 || status >= 300)
        return {}; // an error's body, or a 304's, is not the file's
    // Setting m_stop here makes OnAttemptEnded skip TakeRest, so that no remaining byte of a
    // refused reply is written.
    const auto refuse = [&](const DownloadReason& why) {
        m_stop = Stop::Refused;
        return IDownloadAttempt::Verdict{false, why};
    };

    FileWriterQt::Mode mode = FileWriterQt::Overwrite;
    if (status == 206) {
        // The new request cannot start from inside the answer's own hook. The reason is stored
        // instead, and OnAttemptEnded restarts once this attempt has ended.
        if (const std::optional<DownloadReason> misfit = MisfitRange(answer)) {
            m_restartWhy = *misfit;
            m_stop = Stop::Restart;
            return {false, misfit};
        }
        // The dereference is sound because MisfitRange has already rejected a header that does not
        // parse.
        m_total = ParseContentRange(answer.contentRange)->total;
        mode = FileWriterQt::Append;
    } else {
        if (m_offset > 0) {
            LOG_IF(INFO, InfoIsWritten())
                << "The server sent all of " << LogUrl(m_requestUrl) << " instead of the rest from byte " << m_offset
                << "; starting again from byte 0";
        }
        // Any other 2xx carries the file from its first byte, so the kept bytes are overwritten
        // and progress counts from 0. A negative length leaves the total unknown.
        m_offset = 0;
        m_total = answer.length;
    }
    // Must come before onResumeState, which passes on the validator that is set here.
    TakeValidators(answer, mode);
    // Before the first byte of this answer is kept: a run killed from here on leaves bytes that
    // its host can tell apart from another version's.
    if (m_options.onResumeState)
        m_options.onResumeState(ResumeValidator(), m_total);
    if (m_options.useServerFileName && m_serverFileName.isEmpty()) {
        // The first answer with a body names the file; a later one continues it under that name.
        m_serverFileName = answer.serverFileName;
        // Only a file in our own temporary directory is renamed, and only before it exists. A path
        // given by the host stays, as do bytes already kept under the earlier name.
        if (!m_serverFileName.isEmpty() && m_parts->tempDir && !QFileInfo::exists(m_path))
            m_path = m_parts->tempDir->path() + QDir::separator() + m_serverFileName;
    }

    if (!m_parts->channel->Open(m_path, mode))
        return refuse(FileReason(QStringLiteral("cannot create"), m_path, m_parts->writer->GetLastError()));
    // When overwriting, the start offset is 0. When appending, it is the size the writer found on
    // opening.
    m_closedSize = m_parts->channel->StartOffset();
    // The file may have changed between the request and the answer. If byte 1000 was asked for and
    // the file now has 900 bytes, appending would shift everything after that point by 100 bytes.
    if (m_parts->channel->StartOffset() != m_offset)
        return refuse(FileReason(QStringLiteral("the partial file changed size:"), m_path, {}));
    // From here on Receiving means that a file is open for this answer. OnAttemptEnded and
    // AttemptFailed rely on it to know whether bytes were kept.
    Enter(State::Receiving);
    return {true, std::nullopt};
}

// Returns why a 206 cannot continue the kept bytes, or nothing when it can. A value that either
// side lacks is no misfit: only two known values that differ count as one.
std::optional<DownloadReason> ResumableDownloaderQt::MisfitRange(const AttemptResult& answer) const
{
    const int status = answer.httpStatus;
    const QByteArray& raw = answer.contentRange;
    const std::optional<ContentRange> range = ParseContentRange(raw);
    const auto misfit = [status](const QString& message) {
        return Reason(DownloadReason::Category::BadResponse, status, message);
    };
    // The range must start exactly at the offset and run to the end of the file. At offset 1000,
    // "bytes 1000-4999/5000" fits because 4999 + 1 is 5000, while "bytes 1000-2999/5000" does not.
    // The parse is tested first, since the checks below use the range.
    if (!range || range->first != m_offset || range->last + 1 != range->total) {
        return misfit(QStringLiteral("the server sent the range '%1' where bytes %2- of the file were asked")
                          .arg(Printable(raw))
                          .arg(m_offset));
    }
    // Only possible when an earlier answer or the host gave a total.
    if (m_total >= 0 && range->total != m_total) {
        return misfit(QStringLiteral("the file on the server has %1 bytes, not the %2 of the kept part's version")
                          .arg(range->total)
                          .arg(m_total));
    }
    const QString& etag = answer.etag;
    if (!etag.isEmpty() && !m_etag.isEmpty() && etag != m_etag) {
        return misfit(
            QStringLiteral("the server sent part of another version of the file (ETag %1, not %2)").arg(etag, m_etag));
    }
    const QString& lastModified = answer.lastModified;
    if (!lastModified.isEmpty() && !m_lastModified.isEmpty() && lastModified != m_lastModified) {
        return misfit(QStringLiteral("the server sent part of another version of the file (Last-Modified %1, not %2)")
                          .arg(lastModified, m_lastModified));
    }
    // The offset counts bytes of the plain file, so an encoded part cannot be joined to them. A
    // missing header and "identity" both mean plain bytes.
    const QByteArray& encoding = answer.contentEncoding;
    if (!encoding.isEmpty() && encoding.compare("identity", Qt::CaseInsensitive) != 0)
        return misfit(QStringLiteral("the server sent an encoded part of the file (%1)").arg(Printable(encoding)));
    // Both ends of a range are included: 1000-4999 is 4999 - 1000 + 1 = 4000 bytes.
    if (answer.length >= 0 && answer.length != range->last - range->first + 1) {
        return misfit(QStringLiteral("the server announced %1 bytes for a range of %2")
                          .arg(answer.length)
                          .arg(range->last - range->first + 1));
    }
    return std::nullopt;
}

void ResumableDownloaderQt::TakeValidators(const AttemptResult& answer, FileWriterQt::Mode mode)
{
    // Only the first accepted answer decides. If a download continues 1000 kept bytes, breaks at
    // 3000 and goes on from there, m_resumedFrom stays 1000.
    if (!std::exchange(m_resumeDecided, true))
        m_resumedFrom = mode == FileWriterQt::Append ? m_offset : 0;
    // The validators belong to the bytes on disk: a whole new file brings its own, or none.
    if (mode == FileWriterQt::Overwrite || !answer.etag.isEmpty())
        m_etag = answer.etag;
    // A 206 may leave out headers that the first answer had. An empty value then keeps the known
    // one, whereas after an overwrite it clears it.
    if (mode == FileWriterQt::Overwrite || !answer.lastModified.isEmpty())
        m_lastModified = answer.lastModified;
    if (answer.mtime != kNoLastModified || mode == FileWriterQt::Overwrite)
        m_mtime = answer.mtime;
}

void ResumableDownloaderQt::OnRedirected(const QUrl& url)
{
    // The name follows the redirection only while no byte has a file of its own yet.
    if (QFileInfo::exists(m_path))
        return;
    // An empty name means that this hop offers none to use, and the present one stays.
    const QString name = DownloadFiles::HopName(url);
    if (name.isEmpty())
        return;
    // The directory never changes, only the name: it is the temporary one, or that of the partial
    // file the host gave.
    m_path = (m_parts->tempDir ? m_parts->tempDir->path() : QFileInfo(m_path).path()) + QDir::separator() + name;
}

void ResumableDownloaderQt::OnProgress(qint64 received)
{
    // Once a stop is under way the observer hears of no more progress.
    if (m_state != State::Receiving || m_stop != Stop::None || !m_observer)
        return;
    // `received` counts this reply only. With 1000 bytes kept, 1500 received and a total of 5000
    // the fraction is 0.5; with an unknown total it is 0.
    const double fraction = m_total > 0 ? static_cast<double>(m_offset + received) / static_cast<double>(m_total) : 0.0;
    m_observer->Update(ObserverEvent::Progress, std::any(std::pair<QUrl, double>(m_requestUrl, fraction)));
}

// Ends the running attempt for the given reason. OnAttemptEnded runs inside this call, so on
// return the state has usually moved on, and callers do nothing more with the attempt.
void ResumableDownloaderQt::StopReply(Stop why)
{
    if (!IsRunning() || !m_parts->attempt->IsRunning())
        return;
    // Must be set before Stop, because OnAttemptEnded reads it during that call.
    m_stop = why;
    m_parts->attempt->Stop(); // the attempt ends before this returns
}

// The single exit of every attempt. Abort and Restart are handled before anything is written; then
// the tail of a reply that ended by itself is taken, then come the stops asked for from here, then
// refusals, 416 and the plain endings.
void ResumableDownloaderQt::OnAttemptEnded(const AttemptResult& result)
{
    // Cleared at once, so that the writer's or a later attempt's events do not meet an old reason.
    const Stop stop = std::exchange(m_stop, Stop::None);
    if (stop == Stop::Abort) {
        Enter(State::Done);
        return;
    }
    if (stop == Stop::Restart) {
        // m_restartWhy is set wherever Stop::Restart is, so it holds a value here. The exchange
        // empties it for a later attempt.
        RestartFromZero(*std::exchange(m_restartWhy, std::nullopt));
        return;
    }
    // A reply stopped from here is closed: what it still held is lost, and asked for again.
    if (m_state == State::Receiving && !result.refused && !result.timedOut && stop == Stop::None)
        m_parts->attempt->TakeRest();
    // Takes Pause, Cancel, Offline and Deadline. None and Refused come back as false and go on
    // below.
    if (EndStopped(stop, result))
        return;
    // Either OnAnswer turned the answer down or OnWriterFinished gave up after a failed write. The
    // category tells a fault of the local disk from one of the server.
    if (result.refused) {
        DownloadEnd::LogFailure(result.url, result.reason);
        FinishFailed(result.reason.category == DownloadReason::Category::FileError ? ResultCode::LocalFailure
                                                                                   : ResultCode::NetworkFailure,
                     result.reason);
        return;
    }
    // Looked at before the kind, since a 416 to a resumed request can mean that the file is
    // already complete. With an offset of 0 it is handled like any other answer.
    if (result.httpStatus == 416 && m_offset > 0) {
        FinishRangeNotSatisfiable(result);
        return;
    }
    switch (result.kind) {
    case AttemptResult::Kind::Failed: AttemptFailed(result); return;
    case AttemptResult::Kind::NotModified: FinishNotModified(result); return;
    default: break;
    }
    // The reply ended without an error, but OnAnswer never opened a file for it, so there is
    // nothing to report as written.
    if (m_state != State::Receiving) {
        FinishFailed(ResultCode::NetworkFailure, Reason(DownloadReason::Category::BadResponse, result.httpStatus,
                                                        QStringLiteral("the answer had no file")));
        return;
    }
    LOG_IF(INFO, InfoIsWritten()) << "Successfully finished downloading from " << LogUrl(result.url);
    // Provisional: Proceed tests the closed file for holes, size and digest, and may still turn
    // this into a failure or a restart.
    const DownloadOutcome written = DownloadOutcome::Written(m_mtime, m_path, result.httpStatus);
    m_result = written.result;
    m_reason = written.reason;
    CloseThen(State::ClosingToFinish);
}

// Returns true when the stop has been dealt with. Each case ends in a closing state, so bytes
// already handed to the writer reach the file first.
bool ResumableDownloaderQt::EndStopped(Stop stop, const AttemptResult& result)
{
    switch (stop) {
    case Stop::Pause:
        LOG_IF(INFO, InfoIsWritten()) << "Paused " << LogUrl(m_requestUrl) << " after byte "
                                      << m_offset + m_parts->channel->ReplyBytes();
        CloseThen(State::ClosingToPause);
        return true;
    case Stop::Cancel: {
        const DownloadOutcome cancelled = DownloadOutcome::Cancelled(ReportedFile());
        m_result = cancelled.result;
        m_reason = cancelled.reason;
        CloseThen(State::ClosingToFinish);
        return true;
    }
    // The attempt is presented to the policy as a passing connection failure. The status and
    // Retry-After are removed, because they belong to an answer that has no bearing on the lost
    // network.
    case Stop::Offline: {
        AttemptResult offline = result;
        offline.kind = AttemptResult::Kind::Failed;
        offline.reason = Reason(DownloadReason::Category::Disconnected, 0, QStringLiteral("no internet connection"));
        offline.transient = true;
        offline.answerStatus = 0;
        offline.retryAfter.reset();
        AttemptFailed(offline);
        return true;
    }
    case Stop::Deadline: {
        const DownloadReason why =
            Reason(DownloadReason::Category::TimedOut, result.httpStatus,
                   QStringLiteral("the download took longer than the %1 s allowed").arg(m_options.maxTimeMs / 1000.0));
        DownloadEnd::LogFailure(m_requestUrl, why);
        FinishFailed(ResultCode::NetworkFailure, why);
        return true;
    }
    default: return false;
    }
}

// What ResumePolicy knows of the run so far. The clock starts in Download and is not reset by
// retries or restarts; the jitter is a new random number from 0 up to, but not including, 1 on
// each call.
DownloadHistory ResumableDownloaderQt::History() const
{
    DownloadHistory history;
    history.fruitless = m_fruitless;
    history.restartedFromZero = m_restartedFromZero;
    history.refetched = m_refetched;
    history.hasCachedCopy = !m_cachedFile.isEmpty();
    history.elapsedMs = m_sinceStart.elapsed();
    history.jitter = QRandomGenerator::global()->generateDouble();
    return history;
}

void ResumableDownloaderQt::AttemptFailed(AttemptResult attempt)
{
    const DownloadReason& reason = attempt.reason;
    // Before Receiving no byte of this attempt went to a file.
    const qint64 gained = m_state == State::Receiving ? m_parts->channel->ReplyBytes() : 0;
    LOG_IF(INFO, InfoIsWritten()) << "Attempt " << m_attempts << " to download " << LogUrl(m_requestUrl)
                                  << " ended after " << gained << " new bytes: " << reason.message.toUtf8().constData();
    attempt.sizeBefore = m_sizeBeforeAttempt;
    // With 1000 bytes on disk and 500 more received, the sizes are 1000 and 1500. If the server
    // sent the whole file again, m_offset is 0 and they are 1000 and 500, so the policy can see
    // that the attempt did not get further.
    attempt.sizeAfter = m_offset + gained;
    const Decision decision = ResumePolicy::Decide(attempt, History(), m_options);
    // The policy does the counting; the value goes back to it through History after the next
    // failure.
    m_fruitless = decision.fruitless;
    if (decision.kind == Decision::Kind::Retry) {
        m_reason = decision.reason; // kept should the download end before the retry
        // Only stored here. The wait begins in Proceed, after the file has closed, so a retry
        // cannot start while bytes are still being written.
        m_retryDue = decision.delay;
        CloseThen(State::ClosingToRetry);
        return;
    }
    DownloadEnd::LogConnectionFailure(attempt.url, decision.reason.message);
    FinishFailed(decision.code, decision.reason);
}

void ResumableDownloaderQt::FinishFailed(int code, const DownloadReason& reason)
{
    // A partial file is left in place and its path reported, so the bytes received so far are not
    // lost to the host.
    m_result = {code, 0, ReportedFile()};
    m_reason = reason;
    CloseThen(State::ClosingToFinish);
}

void ResumableDownloaderQt::FinishNotModified(const AttemptResult& result)
{
    AttemptResult attempt;
    attempt.kind = AttemptResult::Kind::NotModified;
    if (!m_cachedFile.isEmpty())
        attempt.namesDiffer = DownloadStart::NamesDiffer(m_isFileNamesDiffersFunc, m_cachedFile, m_path);
    const Decision decision = ResumePolicy::Decide(attempt, History(), m_options);
    switch (decision.kind) {
    case Decision::Kind::Refetch:
        LOG_IF(INFO, InfoIsWritten()) << "Server responded with 304, but filename was changed";
        // Must be set before StartAttempt, which reads it to leave out the cached time, and it
        // tells the policy that the refetch has been used.
        m_refetched = true;
        // No CloseThen is needed, since OnAnswer opens no file for a 304.
        StartAttempt();
        return;
    case Decision::Kind::Finish: {
        LOG_IF(INFO, InfoIsWritten()) << "File " << LogUrl(result.url)
                                      << " is not changed on server. No need to redownload";
        const DownloadOutcome notModified = DownloadOutcome::NotModified(m_cachedFile, 304);
        m_result = notModified.result;
        m_reason = notModified.reason;
        CloseThen(State::ClosingToFinish);
        return;
    }
    default:
        DownloadEnd::LogConnectionFailure(result.url, decision.reason.message);
        FinishFailed(decision.code, decision.reason);
        return;
    }
}

void ResumableDownloaderQt::FinishRangeNotSatisfiable(const AttemptResult& result)
{
    const QByteArray& raw = result.contentRange;
    const std::optional<ContentRange> range = ParseContentRange(raw);
    const QString& etag = result.etag;
    const QString& lastModified = result.lastModified;
    // As in MisfitRange, only values known on both sides can show a change.
    const bool changed = (!etag.isEmpty() && !m_etag.isEmpty() && etag != m_etag) ||
                         (!lastModified.isEmpty() && !m_lastModified.isEmpty() && lastModified != m_lastModified) ||
                         (range && m_total >= 0 && range->total != m_total);
    if (changed) {
        RestartFromZero(Reason(DownloadReason::Category::BadResponse, 416,
                               QStringLiteral("the file changed on the server since its first bytes were kept")));
        return;
    }
    if (range && range->first < 0 && range->total == m_offset) {
        LOG_IF(INFO, InfoIsWritten()) << "Successfully finished downloading from " << LogUrl(result.url)
                                      << ": the file was complete";
        if (!std::exchange(m_resumeDecided, true))
            m_resumedFrom = m_offset;
        // Proceed compares the size on disk with this value, and the digest is still checked
        // there.
        m_total = m_offset;
        const long long mtime = result.mtime != kNoLastModified ? result.mtime : m_mtime;
        const DownloadOutcome written = DownloadOutcome::Written(mtime, m_path, 416);
        m_result = written.result;
        m_reason = written.reason;
        CloseThen(State::ClosingToFinish);
        return;
    }
    // The bytes on disk are more than the file has, or the server says nothing of what it has:
    // asking for the rest again would meet the same answer on every run.
    RestartFromZero(Reason(DownloadReason::Category::BadResponse, 416,
                           QStringLiteral("the server cannot send bytes %1- of the file (416, '%2')")
                               .arg(m_offset)
                               .arg(Printable(raw))));
}

// Drops the kept bytes and asks for the whole file, if the policy still allows it. The callers
// reach this before a file was opened or after it was closed, so no writer holds the file while it
// is cut.
void ResumableDownloaderQt::RestartFromZero(const DownloadReason& why)
{
    AttemptResult attempt;
    attempt.kind = AttemptResult::Kind::CannotContinue;
    attempt.reason = why;
    if (ResumePolicy::Decide(attempt, History(), m_options).kind != Decision::Kind::RestartFromZero) {
        DownloadEnd::LogFailure(m_requestUrl, why);
        FinishFailed(ResultCode::NetworkFailure, why);
        return;
    }
    // Goes to the policy through History and is tested in Proceed, which keeps a server that
    // repeats the same bad answer from causing endless restarts.
    m_restartedFromZero = true;
    LOG_IF(INFO, InfoIsWritten()) << "Dropping the " << FileSize() << " bytes kept of " << LogUrl(m_requestUrl)
                                  << " (" << why.message.toUtf8().constData() << "); fetching the whole file";
    // Cut to nothing rather than removed: the path stays the same, and FileSize then gives
    // StartAttempt an offset of 0.
    QFile::resize(m_path, 0);
    m_closedSize = 0;
    // These described the dropped bytes. Kept, they would be compared with an answer they have
    // nothing to do with.
    m_etag.clear();
    m_lastModified.clear();
    m_total = -1;
    m_mtime = kNoLastModified;
    m_resumeDecided = false;
    m_resumedFrom = 0;
    StartAttempt();
}

void ResumableDownloaderQt::DropUnusablePartial()
{
    const qint64 size = FileSize();
    // A missing or empty partial file has nothing to drop, and the request starts at byte 0
    // anyway.
    if (size == 0)
        return;
    QString why;
    // With a total of 5000, 5200 kept bytes are dropped. Exactly 5000 are kept: the server's 416
    // then lets FinishRangeNotSatisfiable confirm that the file is complete.
    if (!m_options.partialValidator.isEmpty() && !ResponseHeaders::IsSafeValidator(m_options.partialValidator.toLatin1()))
        why = QStringLiteral("its validator is not one a server sends");
    else if (m_total >= 0 && size > m_total)
        why = QStringLiteral("%1 bytes kept of a file of %2").arg(size).arg(m_total);
    if (why.isEmpty())
        return;
    // Counts as a restart, so Proceed does not order another one for a wrong size or digest.
    m_restartedFromZero = true;
    LOG_IF(INFO, InfoIsWritten()) << "Dropping the " << size << " bytes kept of " << LogUrl(m_requestUrl) << " ("
                                  << why.toUtf8().constData() << "); fetching the whole file";
    QFile::resize(m_path, 0);
    m_closedSize = 0;
    m_etag.clear();
    m_lastModified.clear();
    m_total = -1;
}

// Enters a closing state and lets the writer finish. What follows is not fixed here: Pause,
// Resume, Cancel and OnDeadline may switch to another closing state meanwhile, and Proceed acts on
// the one it finds.
void ResumableDownloaderQt::CloseThen(State closing)
{
    Enter(closing);
    if (m_parts->writer->IsOpen()) {
        // What the file holds once the writer has caught up, for the size asked meanwhile.
        // Queued behind the writes, the tail's too; the writer's Finished(0) goes on.
        m_parts->channel->AfterTail([this] {
            m_closedSize = m_parts->channel->StartOffset() + m_parts->channel->BytesSent();
            emit DataFinished();
        });
        return;
    }
    // With no file open there is no Finished to wait for, as after a 304 or a connection that
    // never answered.
    Proceed();
}

void ResumableDownloaderQt::OnWriterFinished(int code)
{
    // First, so that the channel has noted lost chunks before Proceed asks for a hole.
    m_parts->channel->OnWriterFinished(code);
    if (code != 0) {
        m_writeFailed = true;
        // The attempt is ended early only if nothing else is stopping it already. While the file
        // is closing, the failure is just remembered, and Proceed turns a Written result into a
        // local failure.
        if (IsRunning() && m_stop == Stop::None && m_parts->attempt->IsRunning()) {
            m_stop = Stop::Refused;
            m_parts->attempt->Refuse(
                FileReason(QStringLiteral("cannot write"), m_path, m_parts->writer->GetLastError()));
        }
        return;
    }
    // The true size replaces the one CloseThen reckoned from the bytes sent.
    m_closedSize = FileSize();
    // A file that closes in any other state does not move the download on.
    if (IsClosing())
        Proceed();
}

void ResumableDownloaderQt::Proceed()
{
    switch (m_state) {
    case State::ClosingToFinish:
        // Failures and cancellations are reported as they stand; only a success has to prove
        // itself.
        if (m_result.code == ResultCode::Written) {
            // A file with a hole, or of another size than the server announced, is never a success.
            const qint64 size = FileSize();
            // Write errors come first, since they also explain a wrong size. Then, with 5000 bytes
            // announced: 4800 on disk fail, 5200 after a resume restart once and otherwise fail,
            // and 5200 from byte 0 go on to the digest.
            if (m_writeFailed || m_parts->channel->HasHole()) {
                m_result = {ResultCode::LocalFailure, m_result.mtime, m_path};
                m_reason = DownloadEnd::WriteFailure(*m_parts->writer, m_path);
            } else if (m_total >= 0 && size > m_total && m_offset > 0 && !m_restartedFromZero) {
                // More bytes came than the range held: the kept part cannot be trusted either.
                RestartFromZero(Reason(DownloadReason::Category::BadResponse, m_reason.httpStatus,
                                       QStringLiteral("the file has %1 bytes where the server announced %2")
                                           .arg(size)
                                           .arg(m_total)));
                return;
            } else if (m_total >= 0 && (size < m_total || (size > m_total && m_offset > 0))) {
                // A whole file longer than announced is no loss: after Qt re-sends a redirected
                // request the reply can keep the redirection's own Content-Length.
                m_result = {ResultCode::NetworkFailure, 0, m_path};
                m_reason = Reason(
                    DownloadReason::Category::BadResponse, m_reason.httpStatus,
                    QStringLiteral("the file has %1 bytes where the server announced %2").arg(size).arg(m_total));
                DownloadEnd::LogFailure(m_requestUrl, m_reason);
            } else if (std::optional<DownloadEnd::Failure> wrong =
                           DownloadEnd::CheckDigest(*m_parts->channel, m_path, m_reason.httpStatus)) {
                // Bytes spliced from several answers may be what is wrong (a kept part of another
                // version): the whole file from one answer decides, once.
                const bool mismatch = wrong->code == ResultCode::NetworkFailure;
                // A file fetched whole in a single attempt has no seam to blame, so its mismatch
                // is final. A digest that could not be computed is no mismatch and never leads to
                // a restart.
                if (mismatch && !m_restartedFromZero && (m_resumedFrom > 0 || m_attempts > 1)) {
                    RestartFromZero(wrong->reason);
                    return;
                }
                m_result = {wrong->code, 0, m_path};
                m_reason = wrong->reason;
                DownloadEnd::LogFailure(m_requestUrl, m_reason);
            }
        }
        NotifyFinished();
        return;
    case State::ClosingToPause:
        Enter(State::Paused);
        return;
    // The file is closed now, so the size that StartAttempt reads from disk is complete.
    case State::ClosingToResume: StartAttempt(); return;
    case State::ClosingToRetry: {
        const milliseconds due = m_retryDue;
        // m_retryDelay, when set, replaces the policy's delay; a negative result is raised to 0
        // below, as a timer cannot take it.
        const milliseconds wait = m_retryDelay ? m_retryDelay(due) : due;
        LOG_IF(INFO, InfoIsWritten()) << "Retrying " << LogUrl(m_requestUrl) << " in " << due.count() << " ms";
        const int waitMs = static_cast<int>(std::max<milliseconds::rep>(0, wait.count()));
        // Set before Enter, whose status callback may ask CurrentStatus for this time.
        m_nextAttemptAt = QDateTime::currentDateTimeUtc().addMSecs(waitMs);
        m_retryTimer.start(waitMs);
        Enter(State::WaitingToRetry);
        return;
    }
    default: return;
    }
}

void ResumableDownloaderQt::OnRetryTimer()
{
    if (m_state != State::WaitingToRetry)
        return;
    // Attempts while the network is gone would only use up the retries.
    if (!m_connectionChecker->IsConnected()) {
        LOG_IF(INFO, InfoIsWritten()) << "Waiting for the internet connection to retry " << LogUrl(m_requestUrl);
        // The check is repeated at the checker's own interval. m_attempts and m_fruitless stay as
        // they are, so a long outage uses up no retry.
        const int interval = static_cast<int>(m_connectionChecker->GetCheckInterval().count());
        m_nextAttemptAt = QDateTime::currentDateTimeUtc().addMSecs(interval);
        m_retryTimer.start(interval);
        // The state does not change, so Enter would not announce the new time.
        if (m_statusChanged)
            m_statusChanged();
        return;
    }
    StartAttempt();
}

void ResumableDownloaderQt::Pause()
{
    switch (m_state) {
    case State::Connecting:
    case State::Receiving:
        // A stop already under way keeps its reason.
        if (m_stop == Stop::None)
            StopReply(Stop::Pause);
        return;
    case State::WaitingToRetry:
        m_retryTimer.stop();
        Enter(State::Paused);
        return;
    case State::ClosingToRetry:
    // The file is closing already. Changing the state is enough: when the writer is done, Proceed
    // pauses instead of retrying or resuming.
    case State::ClosingToResume: Enter(State::ClosingToPause); return;
    default: return;
    }
}

void ResumableDownloaderQt::Resume()
{
    switch (m_state) {
    // The counterpart of the switch in Pause: the new attempt has to wait until the file is
    // closed.
    case State::ClosingToPause: Enter(State::ClosingToResume); return;
    case State::Paused: StartAttempt(); return;
    default: return;
    }
}

void ResumableDownloaderQt::Cancel()
{
    const DownloadOutcome cancelled = DownloadOutcome::Cancelled(ReportedFile());
    switch (m_state) {
    case State::Connecting:
    case State::Receiving: StopReply(Stop::Cancel); return;
    // No attempt runs and no file is open, so the end can be reported at once.
    case State::WaitingToRetry:
    case State::Paused:
        m_retryTimer.stop();
        m_result = cancelled.result;
        m_reason = cancelled.reason;
        NotifyFinished();
        return;
    case State::ClosingToRetry:
    case State::ClosingToPause:
    case State::ClosingToResume:
        m_result = cancelled.result;
        m_reason = cancelled.reason;
        // The writer is still busy, so the result waits for Proceed. In ClosingToFinish a result
        // already stands, and a cancellation no longer changes it.
        Enter(State::ClosingToFinish);
        return;
    default: return;
    }
}

// Ends without telling the observer, unlike Cancel. If the writer finishes later, OnWriterFinished
// finds no closing state and does nothing further.
void ResumableDownloaderQt::Abort()
{
    m_retryTimer.stop();
    m_deadlineTimer.stop();
    if (IsRunning())
        StopReply(Stop::Abort);
    Enter(State::Done);
}

// Treats each state as Cancel does, but ends with a failure. A download that is already closing to
// finish keeps its result.
void ResumableDownloaderQt::OnDeadline()
{
    const DownloadReason why =
        Reason(DownloadReason::Category::TimedOut, m_reason.httpStatus,
               QStringLiteral("the download took longer than the %1 s allowed").arg(m_options.maxTimeMs / 1000.0));
    switch (m_state) {
    case State::Connecting:
    case State::Receiving: StopReply(Stop::Deadline); return;
    case State::WaitingToRetry:
    case State::Paused:
        m_retryTimer.stop();
        DownloadEnd::LogFailure(m_requestUrl, why);
        m_result = {ResultCode::NetworkFailure, 0, ReportedFile()};
        m_reason = why;
        NotifyFinished();
        return;
    case State::ClosingToRetry:
    case State::ClosingToPause:
    case State::ClosingToResume:
        m_result = {ResultCode::NetworkFailure, 0, ReportedFile()};
        m_reason = why;
        Enter(State::ClosingToFinish);
        return;
    default: return;
    }
}

bool ResumableDownloaderQt::IsClosing() const
{
    switch (m_state) {
    case State::ClosingToFinish:
    case State::ClosingToRetry:
    case State::ClosingToPause:
    case State::ClosingToResume: return true;
    default: return false;
    }
}

const char* ResumableDownloaderQt::StateName(State state)
{
    // There is no default, so a compiler can warn when a new state is missing here.
    switch (state) {
    case State::Idle: return "idle";
    case State::Connecting: return "connecting";
    case State::Receiving: return "receiving";
    case State::ClosingToFinish: return "closing to finish";
    case State::ClosingToRetry: return "closing to retry";
    case State::ClosingToPause: return "closing to pause";
    case State::ClosingToResume: return "closing to resume";
    case State::WaitingToRetry: return "waiting to retry";
    case State::Paused: return "paused";
    case State::Done: return "done";
    }
    return "?";
}

IDownloadStatusSource::Phase ResumableDownloaderQt::PhaseOf(State state) const
{
    switch (state) {
    case State::Idle: return Phase::Idle;
    case State::Connecting:
    // A resume or pause shows to the host at once, though the file has yet to close.
    case State::ClosingToResume: return Phase::Connecting;
    case State::Receiving: return Phase::Receiving;
    case State::ClosingToPause:
    case State::Paused: return Phase::Paused;
    case State::WaitingToRetry: return Phase::WaitingToRetry;
    case State::Done: return Phase::Ended;
    // The file closes within moments: until the next phase, the one before holds.
    case State::ClosingToFinish:
    case State::ClosingToRetry: return m_phase;
    }
    return m_phase;
}

void ResumableDownloaderQt::Enter(State to)
{
    if (to == m_state)
        return;
    VLOG(1) << "ResumableDownloaderQt " << LogUrl(m_requestUrl) << ": " << StateName(m_state) << " -> "
            << StateName(to);
    // State and phase are both set before the callback, which may call CurrentStatus and must find
    // the new values.
    m_state = to;
    if (to != State::WaitingToRetry)
        m_nextAttemptAt = QDateTime();
    if (to == State::Done)
        m_deadlineTimer.stop();
    const Phase phase = PhaseOf(to);
    // Only a change of phase is announced: going from Receiving through ClosingToRetry to
    // WaitingToRetry calls m_statusChanged once.
    if (phase == m_phase)
        return;
    m_phase = phase;
    if (m_statusChanged)
        m_statusChanged();
}

IDownloadStatusSource::Status ResumableDownloaderQt::CurrentStatus() const
{
    Status status;
    status.phase = m_phase;
    // While receiving, this counts the bytes handed to the writer, some of which may not be on
    // disk yet.
    status.bytesReceived = m_state == State::Receiving ? m_parts->channel->StartOffset() + m_parts->channel->BytesSent()
                                                       : m_closedSize.load();
    status.bytesTotal = m_total;
    status.nextAttemptAt = m_phase == Phase::WaitingToRetry ? m_nextAttemptAt : QDateTime();
    status.canPause = true;
    return status;
}

DownloadReason ResumableDownloaderQt::FinishReason() const
{
    return m_reason;
}

void ResumableDownloaderQt::NotifyFinished()
{
    // Before the report, so that an observer that asks for the status sees the end.
    Enter(State::Done);
    // An ended task may wait long for its host to let it go, and a leased manager keeps a
    // connection for each download. Queued: a reply may still be inside its own signal.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Tested again when the queued call runs, because a new Download may have started by
            // then and would need the manager.
            if (m_state == State::Done && !m_parts->attempt->IsRunning())
                m_parts->network.ReleaseWhenIdle();
        },
        Qt::QueuedConnection);
    // Last, so that nothing in this function relies on the object's state after the observer has
    // reacted.
    DownloadEnd::Report(m_observer, m_requestUrl, m_result);
}

} // namespace Brenvik::Util
