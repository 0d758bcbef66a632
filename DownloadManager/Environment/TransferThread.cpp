/*
 * Runs one event loop on its own thread and reaches it through a context object that lives there.
 * The constructor, the two counters and the destructor each post a lambda to that object and block
 * until it has run, so the pools are made, asked and released on the thread that uses them.
 */
#include "DownloadManager/Environment/TransferThread.h"

#include "DownloadManager/Engine/CurlTransport.h"
#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/Environment/WriterThreadPool.h"

#include <QDeadlineTimer>
#include <QMetaObject>

namespace Brenvik::Util {

TransferThread::TransferThread(int downloadsPerNetworkManager, int idleNetworkManagers, int idleLingerMs,
                               int writerThreads, std::optional<ProxySettings> proxy, QStringList extraCaCertificates)
    : m_proxy(proxy), m_extraCa(std::move(extraCaCertificates))
{
    m_thread.setObjectName(QStringLiteral("Transfer thread"));
    m_thread.start();
    m_context = new QObject(nullptr);
    // Done on the making thread, because Qt lets only an object's current thread move it
    // elsewhere.
    m_context->moveToThread(&m_thread);
    // The pools hold timers and network managers, which must be made on the thread that uses them.
    QMetaObject::invokeMethod(
        m_context,
        [&] {
            m_networkManagers =
                std::make_shared<NetworkManagerPool>(downloadsPerNetworkManager, idleNetworkManagers, idleLingerMs, proxy);
            m_writerThreads = std::make_shared<WriterThreadPool>(writerThreads);
        },
        Qt::BlockingQueuedConnection);
}

std::shared_ptr<CurlSession> TransferThread::Curl()
{
    Q_ASSERT(QThread::currentThread() == &m_thread);
    // A null result is not remembered, so the next call asks MakeSession again.
    if (!m_curl)
        m_curl = CurlTransport::MakeSession(m_proxy, m_extraCa);
    return m_curl;
}

int TransferThread::NetworkManagerCount()
{
    int count = 0;
    // The lambda may write to a local because this call waits; made on the transfer thread itself,
    // it would deadlock.
    QMetaObject::invokeMethod(
        m_context, [&] { count = m_networkManagers->ManagerCount(); }, Qt::BlockingQueuedConnection);
    return count;
}

int TransferThread::WriterThreadsStarted()
{
    int count = 0;
    QMetaObject::invokeMethod(
        m_context, [&] { count = m_writerThreads->StartedCount(); }, Qt::BlockingQueuedConnection);
    return count;
}

TransferThread::~TransferThread()
{
    // Every download assigned here held this object, so their downloaders are gone and these are
    // the pools' last owners.
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            m_networkManagers.reset();
            m_writerThreads.reset();
            m_curl.reset();
            delete m_context;
        },
        Qt::BlockingQueuedConnection);
    // Comes after the blocking call, which needs a running event loop; destroying a QThread that
    // still runs would abort.
    m_thread.quit();
    m_thread.wait(QDeadlineTimer(QDeadlineTimer::Forever));
}

} // namespace Brenvik::Util
