#include "DownloadManager/Engine/TransferThreadDownloader.h"

#include "DownloadManager/Environment/DirectoryRemovalQueue.h"
#include "DownloadManager/Engine/DirectorySource.h"
#include "DownloadManager/Engine/DownloadFiles.h"
#include "DownloadManager/Environment/TransferThread.h"
#include "DownloadManager/Environment/TransferThreadSet.h"

#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Brenvik::Util {

namespace {

using Clock = std::chrono::steady_clock;
// Progress reaches the manager's thread at most this often per download.
constexpr std::chrono::milliseconds kProgressInterval{100};

// Lives on the transfer thread, made and destroyed there with the inner downloader, and used there
// only. Queues the inner's reports to the facade's receiver; after Close it queues nothing.
class Relay : public QObject, public IDownloadObserver {
public:
    Relay(QObject* receiver, TransferThreadDownloader* facade) : m_receiver(receiver), m_facade(facade)
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { FlushProgress(); });
    }

    void Attach(IDownloader* inner)
    {
        m_reasons = dynamic_cast<const IDownloadReasonSource*>(inner);
        m_resume = dynamic_cast<const IResumeStateSource*>(inner);
        m_serverName = dynamic_cast<const IServerFileNameSource*>(inner);
        m_statusSource = dynamic_cast<IDownloadStatusSource*>(inner);
        if (m_statusSource)
            m_statusSource->SetStatusChangedCallback([this] { PostStatus(true); });
        PostStatus(false);
    }

    void Close()
    {
        m_closed = true;
        m_timer.stop();
        m_pending.reset();
    }

    void Update(Event event, const std::any& value) override
    {
        if (m_closed)
            return;
        if (event == ProgressEvent) {
            m_pending = value;
            const auto since = Clock::now() - m_lastProgress;
            if (since >= kProgressInterval)
                FlushProgress();
            else if (!m_timer.isActive())
                m_timer.start(static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kProgressInterval - since).count() + 1));
            return;
        }
        // The last progress goes before whatever follows it.
        m_timer.stop();
        FlushProgress();
        if (event == FinishEvent) {
            QMetaObject::invokeMethod(
                m_receiver, [facade = m_facade, value, snapshot = Snapshot()] { facade->DeliverFinish(value, snapshot); },
                Qt::QueuedConnection);
            return;
        }
        Post(event, value);
    }

private:
    // What the inner answers now; every report carries it, so that the facade answers as of it.
    TransferThreadDownloader::Snapshot Snapshot() const
    {
        TransferThreadDownloader::Snapshot snapshot;
        if (m_reasons)
            snapshot.reason = m_reasons->FinishReason();
        if (m_resume) {
            snapshot.attempts = m_resume->Attempts();
            snapshot.resumedFrom = m_resume->ResumedFrom();
            snapshot.resumeValidator = m_resume->ResumeValidator();
        }
        if (m_serverName)
            snapshot.serverFileName = m_serverName->ServerGivenFileName();
        if (m_statusSource)
            snapshot.status = m_statusSource->CurrentStatus();
        return snapshot;
    }

    void FlushProgress()
    {
        if (!m_pending || m_closed)
            return;
        m_lastProgress = Clock::now();
        Post(ProgressEvent, *std::exchange(m_pending, std::nullopt));
    }

    void Post(Event event, const std::any& value)
    {
        QMetaObject::invokeMethod(
            m_receiver,
            [facade = m_facade, event, value, snapshot = Snapshot()] { facade->DeliverReport(event, value, snapshot); },
            Qt::QueuedConnection);
    }

    void PostStatus(bool notify)
    {
        if (m_closed)
            return;
        QMetaObject::invokeMethod(
            m_receiver, [facade = m_facade, snapshot = Snapshot(), notify] { facade->DeliverStatus(snapshot, notify); },
            Qt::QueuedConnection);
    }

    QObject* m_receiver;                // the facade's, on the manager's thread; outlives this relay
    TransferThreadDownloader* m_facade; // touched only by the calls queued to m_receiver
    const IDownloadReasonSource* m_reasons = nullptr;
    const IResumeStateSource* m_resume = nullptr;
    const IServerFileNameSource* m_serverName = nullptr;
    IDownloadStatusSource* m_statusSource = nullptr;
    bool m_closed = false;
    std::optional<std::any> m_pending; // the latest progress not yet queued
    Clock::time_point m_lastProgress{};
    QTimer m_timer; // queues m_pending once the interval is over
};

} // namespace

// Made on the manager's thread; its members are set, used and reset on the transfer thread only.
struct TransferThreadDownloader::Remote {
    std::unique_ptr<Relay> relay;
    std::unique_ptr<IDownloader> inner;
    std::atomic<IDownloader*> published{nullptr}; // inner, for GetDownloadedSize from any thread
};

// The host's latest answers, written on the manager's thread and read by the inner on the
// transfer thread; atomics, no lock.
class TransferThreadDownloader::ConnectionState : public Brenvik::App::IInternetConnectionChecker {
public:
    bool IsConnected() const override { return m_connected.load(); }
    std::chrono::milliseconds GetCheckInterval() const override
    {
        return std::chrono::milliseconds(m_intervalMs.load());
    }
    void Set(bool connected, std::chrono::milliseconds interval)
    {
        m_connected.store(connected);
        m_intervalMs.store(static_cast<long long>(interval.count()));
    }

private:
    std::atomic<bool> m_connected{true};
    std::atomic<long long> m_intervalMs{1000};
};

// Directories made on the manager's thread for the inner to take, and those it gave back, until the
// facade destroys them there. Shared by the facade and the inner; m_mutex guards both lists.
class TransferThreadDownloader::LentDirectories : public DirectorySource {
public:
    std::unique_ptr<TemporaryDir> Take() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fresh.empty())
            return nullptr;
        auto dir = std::move(m_fresh.front());
        m_fresh.erase(m_fresh.begin());
        return dir;
    }
    void GiveBack(std::unique_ptr<TemporaryDir> dir) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_returned.push_back(std::move(dir));
    }
    void Lend(std::unique_ptr<TemporaryDir> dir)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fresh.push_back(std::move(dir));
    }
    std::vector<std::unique_ptr<TemporaryDir>> TakeAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::unique_ptr<TemporaryDir>> all = std::move(m_returned);
        for (auto& dir : m_fresh)
            all.push_back(std::move(dir));
        m_fresh.clear();
        m_returned.clear();
        return all;
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<TemporaryDir>> m_fresh;
    std::vector<std::unique_ptr<TemporaryDir>> m_returned;
};

TransferThreadDownloader::TransferThreadDownloader(
    IDownloadObserver* observer, std::shared_ptr<Brenvik::App::IInternetConnectionChecker> connectionChecker,
    std::shared_ptr<TransferThreadSet> threads, std::shared_ptr<DirectoryRemovalQueue> removals,
    MakeInnerFunc makeInner, DirectoriesFunc directoriesFor)
    : m_observer(observer), m_connectionChecker(std::move(connectionChecker)), m_threads(std::move(threads)),
      m_removals(std::move(removals)), m_makeInner(std::move(makeInner)), m_directoriesFor(std::move(directoriesFor)),
      m_connection(std::make_shared<ConnectionState>()), m_directories(std::make_shared<LentDirectories>()),
      m_remote(std::make_unique<Remote>()), m_receiver(std::make_unique<QObject>(nullptr))
{
    m_checkTimer.setSingleShot(true);
    connect(&m_checkTimer, &QTimer::timeout, this, [this] { OnConnectionCheck(); });
}

TransferThreadDownloader::~TransferThreadDownloader()
{
    m_checkTimer.stop();
    if (m_thread) {
        // After this, nothing of the inner runs: no report can be queued any more.
        RunThere([remote = m_remote.get()] {
            if (remote->relay)
                remote->relay->Close();
            remote->published.store(nullptr);
            remote->inner.reset();
            remote->relay.reset();
        });
    }
    // Drops the reports still queued.
    m_receiver.reset();
    for (auto& dir : m_directories->TakeAll())
        m_removals->Add(std::move(dir));
    if (m_thread)
        m_thread->AddLoad(-1);
}

void TransferThreadDownloader::Start(const QUrl& url)
{
    if (m_thread)
        return;
    m_thread = m_threads->Choose(url);
    m_thread->AddLoad(1);
    Post([remote = m_remote.get(), receiver = m_receiver.get(), facade = this,
          makeInner = std::exchange(m_makeInner, {}), connection = m_connection, directories = m_directories,
          thread = m_thread.get()] {
        remote->relay = std::make_unique<Relay>(receiver, facade);
        remote->inner = makeInner(remote->relay.get(), connection, *thread, directories);
        remote->relay->Attach(remote->inner.get());
        remote->published.store(remote->inner.get());
    });
    for (auto& call : std::exchange(m_beforeStart, {}))
        Forward(std::move(call));
}

void TransferThreadDownloader::Forward(std::function<void(IDownloader&)> call)
{
    if (!m_thread) {
        m_beforeStart.push_back(std::move(call));
        return;
    }
    Post([remote = m_remote.get(), call = std::move(call)] { call(*remote->inner); });
}

void TransferThreadDownloader::Post(std::function<void()> call)
{
    QMetaObject::invokeMethod(&m_thread->Context(), std::move(call), Qt::QueuedConnection);
}

void TransferThreadDownloader::RunThere(std::function<void()> call)
{
    QMetaObject::invokeMethod(&m_thread->Context(), std::move(call), Qt::BlockingQueuedConnection);
}

qint64 TransferThreadDownloader::GetDownloadedSize()
{
    IDownloader* inner = m_remote->published.load();
    return inner ? inner->GetDownloadedSize() : 0;
}

void TransferThreadDownloader::SetAutoRemoveTemporaryFiles(bool autoRemove)
{
    m_autoRemove = autoRemove;
    Forward([autoRemove](IDownloader& inner) { inner.SetAutoRemoveTemporaryFiles(autoRemove); });
}

void TransferThreadDownloader::SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func)
{
    Forward([func](IDownloader& inner) { inner.SetIsFileNamesDiffersFunc(func); });
}

void TransferThreadDownloader::ShareRateLimiter(std::shared_ptr<RateLimiter> shared)
{
    Forward([shared = std::move(shared)](IDownloader& inner) {
        if (auto* user = dynamic_cast<ISharedRateLimitUser*>(&inner))
            user->ShareRateLimiter(shared);
    });
}

void TransferThreadDownloader::Pause()
{
    Start({});
    Forward([](IDownloader& inner) { inner.Pause(); });
}

void TransferThreadDownloader::Resume()
{
    Start({});
    Forward([](IDownloader& inner) { inner.Resume(); });
}

void TransferThreadDownloader::Cancel()
{
    Start({});
    Forward([](IDownloader& inner) { inner.Cancel(); });
}

void TransferThreadDownloader::Abort()
{
    m_silenced = true;
    m_checkTimer.stop();
    if (!m_thread)
        return; // no inner was made, so none can report
    RunThere([remote = m_remote.get()] {
        remote->relay->Close();
        remote->inner->Abort();
    });
}

void TransferThreadDownloader::Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                                        std::time_t cachedTime)
{
    Q_ASSERT(QThread::currentThread() == thread());
    // A directory the system refuses is taken as null: the inner reports the failure as it would.
    const int directories = m_directoriesFor ? m_directoriesFor(cachedFile) : 1;
    for (int i = 0; i < directories; ++i) {
        auto dir = DownloadFiles::MakeDirectory(m_autoRemove);
        if (!dir)
            break;
        m_directories->Lend(std::move(dir));
    }
    if (m_connectionChecker) {
        const auto interval = m_connectionChecker->GetCheckInterval();
        m_connection->Set(true, interval);
        m_checkTimer.start(static_cast<int>(interval.count()));
    }
    Start(url);
    Forward([url, userAgent, cachedFile, cachedTime](IDownloader& inner) {
        inner.Download(url, userAgent, cachedFile, cachedTime);
    });
}

void TransferThreadDownloader::OnConnectionCheck()
{
    const auto interval = m_connectionChecker->GetCheckInterval();
    m_connection->Set(m_connectionChecker->IsConnected(), interval);
    m_checkTimer.start(static_cast<int>(interval.count()));
}

void TransferThreadDownloader::DeliverReport(IDownloadObserver::Event event, const std::any& value,
                                             const Snapshot& snapshot)
{
    if (m_silenced)
        return;
    m_state = snapshot;
    if (m_observer)
        m_observer->Update(event, value);
}

void TransferThreadDownloader::DeliverFinish(const std::any& value, const Snapshot& snapshot)
{
    if (m_silenced)
        return;
    m_state = snapshot;
    m_checkTimer.stop();
    if (m_observer)
        m_observer->Update(IDownloadObserver::FinishEvent, value);
}

void TransferThreadDownloader::DeliverStatus(const Snapshot& snapshot, bool notify)
{
    if (m_silenced)
        return;
    m_state = snapshot;
    if (notify && m_statusChanged)
        m_statusChanged();
}

} // namespace Brenvik::Util
