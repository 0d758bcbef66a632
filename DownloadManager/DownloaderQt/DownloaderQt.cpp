#include "DownloadManager/DownloaderQt/DownloaderQt.h"

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/Environment/WriterThread.h"
#include "DownloadManager/Engine/DownloadFiles.h"
#include "DownloadManager/Engine/DownloadStart.h"
#include "DownloadManager/Engine/ResumePolicy.h"
#include "DownloadManager/Engine/InfoLog.h"

#include <QDir>
#include <QFileInfo>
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
        if (m_aborted.load())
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

    // Made once per object, so that the refetch after a 304 cannot double them: each chunk reaches
    // Write once and each Finished runs the handler once. The writer's side is queued to its thread.
    connect(this, &DownloaderQt::WriteData, m_parts->writer.get(), &FileWriterQt::Write);
    connect(this, &DownloaderQt::DataFinished, m_parts->writer.get(), &FileWriterQt::Close);
    connect(m_parts->writer.get(), &FileWriterQt::Finished, this, [this](int code) { OnWriterFinished(code); });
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
    m_canceled.store(true);
    emit CancelReply();
}

void DownloaderQt::Abort()
{
    m_aborted.store(true);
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
    m_refetched = false;
    m_parts->follower.Reset(url);
    m_serverFileName.clear();
    if (std::optional<DownloadReason> unusable =
            DownloadStart::ExpectDigest(*m_parts->channel, m_expectedDigest, url)) {
        Record(DownloadOutcome{});
        m_reasonOfRaise = *unusable;
        NotifyFinished(ResultCode::LocalFailure, m_requestUrl);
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
        NotifyFinished(ResultCode::LocalFailure, m_requestUrl);
        return false;
    }
    if (!m_parts->NewDirectory(m_autoRemoveTemporaryFiles)) {
        LOG(ERROR) << "DownloaderQt::download() Failed to create temporary directory.";
        m_reasonOfRaise = FileReason(QStringLiteral("cannot create a temporary directory in"), QDir::tempPath(), {});
        NotifyFinished(ResultCode::LocalFailure, m_requestUrl);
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
        NotifyFinished(ResultCode::LocalFailure, m_requestUrl);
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
    SetPhase(Phase::Connecting);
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

void DownloaderQt::SetPhase(Phase phase)
{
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
    // reports the failure for what it is, a network one, not a local one.
    if (reply && !reply->isFinished())
        return;
    Record(DownloadOutcome::LocalFailure(m_parts->writer->GetFileName(), 0, m_reason));
    m_parts->writer->Close();
}

void DownloaderQt::OnConnectionLost()
{
    // Keep the name when an earlier check already closed the file: later data reopens it by name.
    const QString fileName = m_parts->writer->GetFileName();
    Record(DownloadOutcome::NetworkFailure(
        fileName.isEmpty() ? m_result.filename : fileName,
        Reason(DownloadReason::Category::Disconnected, 0, QStringLiteral("no internet connection"))));
    m_parts->writer->Close();
}

void DownloaderQt::WriteChunck()
{
    SetPhase(Phase::Receiving);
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
    if (m_aborted.load()) {
        m_aborted.exchange(false);
        return;
    }
    const QString fileName = m_parts->writer->GetFileName();
    if (m_canceled.load()) {
        m_canceled.exchange(false);
        Record(DownloadOutcome::Cancelled(fileName));
        CloseOutput();
        return;
    }
    AttemptResult ended = m_ended;
    if (ended.kind == AttemptResult::Kind::NotModified && !m_cachedFile.isEmpty())
        ended.namesDiffer = DownloadStart::NamesDiffer(m_isFileNamesDiffersFunc, m_cachedFile, fileName);
    DownloadHistory history;
    history.refetched = m_refetched;
    history.hasCachedCopy = !m_cachedFile.isEmpty();
    const Decision decision = NoRetryPolicy::Decide(ended, history);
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
    LOG_IF(INFO, InfoIsWritten()) << "Failed to Download " << LogUrl(url)
                                  << " : connection failed with code: " << error.toUtf8().constData();
    Record(DownloadOutcome::NetworkFailure(fileName, reason));
    CloseOutput();
}

void DownloaderQt::CloseOutput()
{
    if (m_parts->writer->IsOpen()) {
        m_parts->writer->Close(); // its Finished reports the end
        return;
    }
    // A failed connection check closed the file and no later byte reopened it: no close is left
    // to report the end, so it is reported here, with the code recorded last.
    NotifyFinished(ResultCode::Written, m_requestUrl);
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
        NotifyFinished(checkFailed ? ResultCode::NetworkFailure : ResultCode::LocalFailure, m_requestUrl);
        return;
    }
    Record(DownloadOutcome::Written(result.mtime, m_parts->writer->GetFileName(), result.httpStatus));
    m_parts->channel->AfterTail([this] { emit DataFinished(); });
}

void DownloaderQt::Refetch(const AttemptResult& result)
{
    LOG_IF(INFO, InfoIsWritten()) << "Server responded with 304, but filename was changed";
    m_refetched = true;
    const QString userAgent = m_spec.userAgent;
    // The empty file of this answer is thrown away with its directory.
    m_releasingFile = true;
    m_parts->writer->Close();
    m_releasingFile = false;
    StartDownload(result.url, userAgent, m_cachedFile, 0);
}

void DownloaderQt::FinishNotModified(const AttemptResult& result)
{
    LOG_IF(INFO, InfoIsWritten()) << "File " << LogUrl(result.url)
                                  << " is not changed on server. No need to redownload";
    Record(DownloadOutcome::NotModified(m_cachedFile, 304));
    m_parts->writer->Close();
}

void DownloaderQt::OnWriterFinished(int code)
{
    if (m_releasingFile)
        return;
    m_parts->channel->OnWriterFinished(code);
    // A file with a hole is never a success, however the reply ended.
    const bool success = code == 0 && !(m_parts->channel->HasHole() && m_result.code == ResultCode::Written);
    if (!success) {
        const QString path =
            m_parts->writer->GetFileName().isEmpty() ? m_result.filename : m_parts->writer->GetFileName();
        const QString error = m_parts->writer->GetLastError();
        m_reasonOfRaise = error.isEmpty() ? FileReason(QStringLiteral("part of the data did not reach"), path, {})
                                          : FileReason(QStringLiteral("cannot write"), path, error);
    } else if (m_result.code == ResultCode::Written && m_parts->channel->ExpectsDigest()) {
        const QString& path = m_result.filename;
        if (std::optional<DownloadReason> wrong = m_parts->channel->CheckDigest(path, QFileInfo(path).size())) {
            LOG_IF(INFO, InfoIsWritten())
                << "Failed to Download " << LogUrl(m_requestUrl) << " : " << wrong->message.toUtf8().constData();
            // The bytes arrived whole but are not the file asked for: a bad answer, as a cut or
            // misfit one is, so a failure of the transfer; a file that cannot be read back is a local one.
            const int failure = wrong->category == DownloadReason::Category::ChecksumMismatch
                                    ? ResultCode::NetworkFailure
                                    : ResultCode::LocalFailure;
            wrong->httpStatus = m_reason.httpStatus;
            m_reasonOfRaise = *wrong;
            NotifyFinished(failure, m_requestUrl);
            return;
        }
    }
    NotifyFinished(success ? ResultCode::Written : ResultCode::LocalFailure, m_requestUrl);
}

DownloadReason DownloaderQt::FinishReason() const
{
    return m_reason;
}

void DownloaderQt::NotifyFinished(int code, const QUrl& url)
{
    DownloadOutcome outcome{m_result, m_reason};
    outcome.Combine(code, std::exchange(m_reasonOfRaise, DownloadReason{}));
    Record(outcome);
    SetPhase(Phase::Ended);
    if (!m_observer)
        return;
    m_observer->Update(ObserverEvent::Finish, std::any(std::pair<QUrl, IDownloader::Result>(url, m_result)));
}

} // namespace Brenvik::Util
