#include "DownloadManager/DownloaderQt/DownloaderQt.h"

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/Environment/WriterThread.h"
#include "DownloadManager/Engine/DownloadEnd.h"
#include "DownloadManager/Engine/DownloadFiles.h"
#include "DownloadManager/Engine/DownloadStart.h"
#include "DownloadManager/Engine/InfoLog.h"

#include <QDir>
#include <QMetaObject>
#include <QMetaType>
#include <QNetworkReply>
#include <QPointer>

#include <glog/logging.h>

#include <any>
#include <utility>

namespace Brenvik::Util {

namespace {

using namespace ReplyInfo;

} // namespace

DownloaderQt::StartThreadFunc DownloaderQt::s_startWriterThread = &WriterThreadPool::StartLowestPriority;

DownloaderQt::DownloaderQt(IDownloadObserver* observer,
                           const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                           QObject* parent)
    : DownloaderQt(observer, connectionChecker, nullptr, parent)
{}

DownloaderQt::DownloaderQt(IDownloadObserver* observer,
                           const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker,
                           std::shared_ptr<WriterThreadPool> writerThreads, QObject* parent)
    : QObject(parent), m_connectionChecker(connectionChecker), m_observer(observer)
{
    IDownloadAttempt::Hooks hooks;
    hooks.sent = [this](QNetworkReply* reply) { OnSent(*reply); }; // Qt carries every attempt here
    hooks.redirected = [this](const QUrl& target) { OnRedirected(target); };
    hooks.answered = [this](const AttemptResult& answer) { return OnAnswer(answer); };
    hooks.received = [this] { WriteChunck(); };
    // Progress names the task's URL, also for the refetch, which asks the final redirect target.
    hooks.progress = [this](qint64 received, qint64 total) {
        // The abort's own last progress would reach a manager that is being destroyed.
        if (m_state == State::Done)
            return;
        m_parts->attempt->CheckConnectionIn(1000);
        Progress(received, total, m_requestUrl);
    };
    hooks.offline = [this] { OnConnectionLost(); };
    hooks.ended = [this](const AttemptResult& result) {
        m_ended = result;
        DownloadFinished();
    };
    m_parts = std::make_unique<DownloaderParts>(
        *this, std::move(writerThreads), s_startWriterThread,
        [this](const QByteArray& chunk) { emit WriteData(chunk); }, [this] { return m_result.filename; },
        m_connectionChecker, std::move(hooks));

    m_parts->ConnectWriter(*this, [this](int code) { OnWriterFinished(code); });
    // Direct: the running reply's abort finishes it before the emission returns.
    connect(this, &DownloaderQt::CancelReply, this, [this] { m_parts->attempt->Stop(); });
}

DownloaderQt::~DownloaderQt()
{
    m_parts.reset();
}

qint64 DownloaderQt::GetDownloadedSize()
{
    return m_parts->writer->GetSize();
}

void DownloaderQt::SetAutoRemoveTemporaryFiles(bool autoRemove)
{
    m_autoRemoveTemporaryFiles = autoRemove;
}

void DownloaderQt::SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func)
{
    m_isFileNamesDiffersFunc = func;
}

void DownloaderQt::Pause() {}

void DownloaderQt::Resume() {}

void DownloaderQt::Cancel()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { Cancel(); }, Qt::QueuedConnection);
        return;
    }
    // Nothing runs before Download, while the file closes or after the end: nothing to cancel.
    if (IsRunning())
        Enter(State::Canceling);
    emit CancelReply();
}

void DownloaderQt::Abort()
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this] { Abort(); }, Qt::QueuedConnection);
        return;
    }
    Enter(State::Done);
    emit CancelReply();
}

void DownloaderQt::ApplySettings(const DownloadSettings& settings)
{
    SetRateLimit(settings.rateLimitBytesPerSecond);
    SetExpectedDigest(settings.expectedDigest);
    SetUseServerFileName(settings.useServerFileName);
    SetTimeouts(settings.connectTimeoutMs, settings.stallTimeoutMs);
    m_parts->network.UseLogin(settings.login);
}

void DownloaderQt::Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                            std::time_t cachedTime)
{
    Q_ASSERT(QThread::currentThread() == thread());
    m_requestUrl = url;
    m_history = DownloadHistory{};
    m_parts->follower.Reset(url);
    m_serverFileName.clear();
    if (std::optional<DownloadReason> unusable =
            DownloadStart::ExpectDigest(*m_parts->channel, m_expectedDigest, url)) {
        Record(DownloadOutcome{});
        m_reasonOfRaise = *unusable;
        End(ResultCode::LocalFailure);
        return;
    }
    StartDownload(url, userAgent, cachedFile, cachedTime);
}

void DownloaderQt::Record(const DownloadOutcome& outcome)
{
    m_result = outcome.result;
    m_reason = outcome.reason;
}

bool DownloaderQt::OpenOutput(const QUrl& url)
{
    if (std::optional<DownloadReason> noThread = DownloadStart::StartWriterThread(*m_parts->writerThread, url)) {
        m_reasonOfRaise = *noThread;
        End(ResultCode::LocalFailure);
        return false;
    }
    if (!m_parts->NewDirectory(m_autoRemoveTemporaryFiles)) {
        LOG(ERROR) << "DownloaderQt::download() Failed to create temporary directory.";
        m_reasonOfRaise = FileReason(QStringLiteral("cannot create a temporary directory in"), QDir::tempPath(), {});
        End(ResultCode::LocalFailure);
        return false;
    }
    const QString name = DownloadFiles::NameFor(url);
    const QString path = m_parts->tempDir->path() + QDir::separator() + name;
    const bool busy = m_parts->writer->IsOpen();
    if (!m_parts->channel->Open(path, FileWriterQt::CreateNew)) {
        LOG(ERROR) << "Fail to open file " << m_parts->tempDir->path().toUtf8().constData() << "/"
                   << name.toUtf8().constData();
        m_reasonOfRaise =
            FileReason(QStringLiteral("cannot create"), path,
                       busy ? QStringLiteral("the previous file is still open") : m_parts->writer->GetLastError());
        End(ResultCode::LocalFailure);
        return false;
    }
    return true;
}

void DownloaderQt::StartDownload(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                                 std::time_t cachedTime)
{
    if (!OpenOutput(url))
        return;
    m_cachedFile = cachedFile;

    m_spec = RequestPlan{userAgent, m_extraHeaders, cachedTime, 0, {}};
    m_parts->attempt->Start(m_spec, url);
}

void DownloaderQt::OnSent(QNetworkReply& reply)
{
    m_total = -1;
    Enter(State::Connecting);
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    connect(
        &reply, &QNetworkReply::errorOccurred, this,
        [this, guarded = QPointer<QNetworkReply>(&reply)](QNetworkReply::NetworkError) { OnReplyError(guarded); },
        Qt::QueuedConnection);
}

void DownloaderQt::SetTimeouts(int connectMs, int stallMs)
{
    m_parts->attempt->SetTimeouts(connectMs, stallMs);
}

bool DownloaderQt::IsRunning() const
{
    return m_state == State::Connecting || m_state == State::Receiving || m_state == State::Reported;
}

const char* DownloaderQt::StateName(State state)
{
    switch (state) {
    case State::Idle: return "idle";
    case State::Connecting: return "connecting";
    case State::Receiving: return "receiving";
    case State::Reported: return "reported";
    case State::Canceling: return "canceling";
    case State::Releasing: return "releasing";
    case State::Closing: return "closing";
    case State::Done: return "done";
    }
    return "?";
}

IDownloadStatusSource::Phase DownloaderQt::PhaseOf(State state) const
{
    switch (state) {
    case State::Idle: return Phase::Idle;
    case State::Connecting: return Phase::Connecting;
    case State::Receiving: return Phase::Receiving;
    case State::Reported:
    case State::Done: return Phase::Ended;
    // Moments until the next state: the phase before holds.
    case State::Canceling:
    case State::Releasing:
    case State::Closing: return m_phase;
    }
    return m_phase;
}

void DownloaderQt::Enter(State to)
{
    if (to == m_state)
        return;
    VLOG(1) << "DownloaderQt " << LogUrl(m_requestUrl) << ": " << StateName(m_state) << " -> " << StateName(to);
    m_state = to;
    const Phase phase = PhaseOf(to);
    if (phase == m_phase)
        return;
    m_phase = phase;
    if (m_statusChanged)
        m_statusChanged();
}

IDownloadStatusSource::Status DownloaderQt::CurrentStatus() const
{
    Status status;
    status.phase = m_phase;
    status.bytesReceived = m_parts->channel->BytesSent();
    status.bytesTotal = m_total;
    return status;
}

IDownloadAttempt::Verdict DownloaderQt::OnAnswer(const AttemptResult& answer)
{
    m_total = answer.length;
    TakeServerFileName(answer.serverFileName);
    // Every answer's body goes to the file, an error page's too.
    return {true, std::nullopt};
}

void DownloaderQt::TakeServerFileName(const QString& name)
{
    if (!m_useServerFileName || !m_parts->tempDir || name.isEmpty())
        return;
    m_serverFileName = name;
    const QString path = m_parts->tempDir->path() + QDir::separator() + name;
    if (path == m_parts->writer->GetFileName())
        return;
    if (m_parts->writer->IsOpen())
        m_parts->writer->Rename(path);
    else
        m_parts->writer->Initialize(path, FileWriterQt::CreateNew);
}

void DownloaderQt::OnReplyError(QNetworkReply* reply)
{
    // Qt can deliver this before the reply's finished (a redirect loop does); the finish then
    // reports the failure for what it is, a network one, not a local one. After an abort or the
    // end it has nothing left to close.
    if ((reply && !reply->isFinished()) || m_state == State::Idle || m_state == State::Done)
        return;
    Record(DownloadOutcome::LocalFailure(m_parts->writer->GetFileName(), 0, m_reason));
    m_parts->writer->Close();
}

void DownloaderQt::OnConnectionLost()
{
    if (!IsRunning())
        return;
    // Keep the name when an earlier check already closed the file: later data reopens it by name.
    const QString fileName = m_parts->writer->GetFileName();
    Record(DownloadOutcome::NetworkFailure(
        fileName.isEmpty() ? m_result.filename : fileName,
        Reason(DownloadReason::Category::Disconnected, 0, QStringLiteral("no internet connection"))));
    m_parts->writer->Close();
}

void DownloaderQt::WriteChunck()
{
    if (m_state == State::Connecting || m_state == State::Reported)
        Enter(State::Receiving);
}

void DownloaderQt::OnRedirected(const QUrl& url)
{
    if (!m_parts->tempDir) {
        LOG(ERROR) << "Temporary directory does not exist";
        return;
    }
    const QString name = DownloadFiles::HopName(url);
    if (name.isEmpty())
        return;
    const QString path = m_parts->tempDir->path() + QDir::separator() + name;
    if (m_parts->writer->IsOpen())
        m_parts->writer->Rename(path);
    else
        m_parts->writer->Initialize(path, FileWriterQt::CreateNew);
}

void DownloaderQt::Progress(qlonglong bytesReceived, qlonglong bytesTotal, const QUrl& url)
{
    const double fraction = bytesTotal == 0 || bytesTotal == -1
                                ? 0.0
                                : static_cast<double>(bytesReceived) / static_cast<double>(bytesTotal);
    if (!m_observer)
        return;
    m_observer->Update(ObserverEvent::Progress, std::any(std::pair<QUrl, double>(url, fraction)));
}

void DownloaderQt::DownloadFinished()
{
    // Queued: the reply is still inside its own signal, and a 304 may start another one here.
    QMetaObject::invokeMethod(
        this, [this] { m_parts->network.ReleaseWhenIdle(); }, Qt::QueuedConnection);
    // Aborted: nothing is recorded, closed or reported.
    if (!IsRunning() && m_state != State::Canceling)
        return;
    const QString fileName = m_parts->writer->GetFileName();
    if (m_state == State::Canceling) {
        Record(DownloadOutcome::Cancelled(fileName));
        CloseOutput();
        return;
    }
    AttemptResult ended = m_ended;
    if (ended.kind == AttemptResult::Kind::NotModified && !m_cachedFile.isEmpty())
        ended.namesDiffer = DownloadStart::NamesDiffer(m_isFileNamesDiffersFunc, m_cachedFile, fileName);
    m_history.hasCachedCopy = !m_cachedFile.isEmpty();
    const Decision decision = NoRetryPolicy::Decide(ended, m_history);
    switch (decision.kind) {
    case Decision::Kind::Finish:
        if (ended.kind == AttemptResult::Kind::NotModified)
            FinishNotModified(ended);
        else
            FinishWritten(ended);
        return;
    case Decision::Kind::Refetch: Refetch(ended); return;
    default:
        // A 304 to a request that had no cached copy, or to the unconditional refetch, leaves no file.
        FinishFailed(ended.url, ended.kind == AttemptResult::Kind::Failed ? ended.errorText : decision.reason.message,
                     decision.reason, fileName);
        return;
    }
}

void DownloaderQt::FinishFailed(const QUrl& url, const QString& error, const DownloadReason& reason,
                                const QString& fileName)
{
    DownloadEnd::LogConnectionFailure(url, error);
    Record(DownloadOutcome::NetworkFailure(fileName, reason));
    CloseOutput();
}

void DownloaderQt::CloseOutput()
{
    Enter(State::Closing);
    if (m_parts->writer->IsOpen()) {
        m_parts->writer->Close(); // its Finished reports the end
        return;
    }
    // A failed connection check closed the file and no later byte reopened it: no close is left
    // to report the end, so it is reported here, with the code recorded last.
    End(ResultCode::Written);
}

void DownloaderQt::FinishWritten(const AttemptResult& result)
{
    LOG_IF(INFO, InfoIsWritten()) << "Successfully finished downloading from " << LogUrl(result.url);
    // Whatever the reply still holds, also what was held back for the writer, goes in order.
    m_parts->attempt->TakeRest();
    if (!m_parts->writer->IsOpen()) {
        // A failed connection check closed the file and nothing reopened it: the chunks that
        // waited for the writer then met the closed file. The check's failure stands.
        const bool checkFailed = m_result.code == ResultCode::NetworkFailure;
        if (!checkFailed)
            m_reasonOfRaise = FileReason(QStringLiteral("part of the data did not reach"), m_result.filename, {});
        End(checkFailed ? ResultCode::NetworkFailure : ResultCode::LocalFailure);
        return;
    }
    Record(DownloadOutcome::Written(result.mtime, m_parts->writer->GetFileName(), result.httpStatus));
    Enter(State::Closing);
    m_parts->channel->AfterTail([this] { emit DataFinished(); });
}

void DownloaderQt::Refetch(const AttemptResult& result)
{
    LOG_IF(INFO, InfoIsWritten()) << "Server responded with 304, but filename was changed";
    m_history.refetched = true;
    const QString userAgent = m_spec.userAgent;
    // The empty file of this answer is thrown away with its directory.
    Enter(State::Releasing);
    m_parts->writer->Close();
    StartDownload(result.url, userAgent, m_cachedFile, 0);
}

void DownloaderQt::FinishNotModified(const AttemptResult& result)
{
    LOG_IF(INFO, InfoIsWritten()) << "File " << LogUrl(result.url)
                                  << " is not changed on server. No need to redownload";
    Record(DownloadOutcome::NotModified(m_cachedFile, 304));
    Enter(State::Closing);
    if (m_parts->writer->IsOpen()) {
        m_parts->writer->Close(); // its Finished reports the end
        return;
    }
    // A failed connection check closed the empty file and reported the download: that report stands.
    Enter(State::Done);
}

void DownloaderQt::OnWriterFinished(int code)
{
    // The 304's released file, and any close after the end or an abort, have nothing to report.
    if (m_state == State::Idle || m_state == State::Releasing || m_state == State::Done)
        return;
    m_parts->channel->OnWriterFinished(code);
    const bool end = m_state == State::Closing && code == 0;
    // A file with a hole is never a success, however the reply ended.
    const bool success = code == 0 && !(m_parts->channel->HasHole() && m_result.code == ResultCode::Written);
    int raise = success ? ResultCode::Written : ResultCode::LocalFailure;
    if (!success) {
        const QString path =
            m_parts->writer->GetFileName().isEmpty() ? m_result.filename : m_parts->writer->GetFileName();
        m_reasonOfRaise = DownloadEnd::WriteFailure(*m_parts->writer, path);
    } else if (m_result.code == ResultCode::Written) {
        if (std::optional<DownloadEnd::Failure> wrong =
                DownloadEnd::CheckDigest(*m_parts->channel, m_result.filename, m_reason.httpStatus)) {
            DownloadEnd::LogFailure(m_requestUrl, wrong->reason);
            m_reasonOfRaise = wrong->reason;
            raise = wrong->code;
        }
    }
    if (end)
        End(raise);
    else
        NotifyFinished(raise, m_requestUrl);
}

DownloadReason DownloaderQt::FinishReason() const
{
    return m_reason;
}

void DownloaderQt::End(int code)
{
    Enter(State::Done);
    NotifyFinished(code, m_requestUrl);
}

void DownloaderQt::NotifyFinished(int code, const QUrl& url)
{
    DownloadOutcome outcome{m_result, m_reason};
    outcome.Combine(code, std::exchange(m_reasonOfRaise, DownloadReason{}));
    Record(outcome);
    // Before Done, a report leaves the reply running: later data or its end may report again.
    if (m_state == State::Connecting || m_state == State::Receiving)
        Enter(State::Reported);
    DownloadEnd::Report(m_observer, url, m_result);
}

} // namespace Brenvik::Util
