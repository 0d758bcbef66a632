#pragma once

#include "DownloadManager/ProxySettings.h"

#include <QObject>
#include <QStringList>
#include <QThread>

#include <memory>
#include <optional>

namespace Brenvik::Util {

class CurlSession;
class NetworkManagerPool;
class WriterThreadPool;

// One thread that runs downloaders away from the manager's thread, with the network managers and
// the writer threads of the downloads it runs. Owned through shared pointers by a
// TransferEnvironment and by the downloads assigned to it; the object itself lives on the thread
// that made it (the manager's), where it is made, assigned and destroyed. Its pools and Context()
// live on the transfer thread and are used there only, so they need no lock.
class TransferThread {
public:
    // `proxy` as NetworkManagerPool takes it; `extraCaCertificates` as CurlSession does.
    TransferThread(int downloadsPerNetworkManager, int idleNetworkManagers, int idleLingerMs, int writerThreads,
                   std::optional<ProxySettings> proxy = std::nullopt, QStringList extraCaCertificates = {});
    // Lets the pools go on the transfer thread, then stops it (quit, then a wait without limit).
    ~TransferThread();
    TransferThread(const TransferThread&) = delete;
    TransferThread& operator=(const TransferThread&) = delete;

    // Receives the calls queued to the thread; lives there.
    QObject& Context() { return *m_context; }
    // Only on the transfer thread.
    const std::shared_ptr<NetworkManagerPool>& NetworkManagers() const { return m_networkManagers; }
    const std::shared_ptr<WriterThreadPool>& WriterThreads() const { return m_writerThreads; }
    // The curl transport's session of this thread, made at the first call; null when the
    // transport is not built in. Only on the transfer thread.
    std::shared_ptr<CurlSession> Curl();

    // For diagnostics, from the owner's thread: asked on the transfer thread, waiting for the answer.
    int NetworkManagerCount();
    int WriterThreadsStarted();

    // Downloads assigned and not yet destroyed; used on the owner's thread only.
    int Load() const { return m_load; }
    void AddLoad(int delta) { m_load += delta; }

private:
    QThread m_thread;
    QObject* m_context = nullptr; // moved to m_thread; deleted there
    std::shared_ptr<NetworkManagerPool> m_networkManagers;
    std::shared_ptr<WriterThreadPool> m_writerThreads;
    std::optional<ProxySettings> m_proxy;
    QStringList m_extraCa;
    std::shared_ptr<CurlSession> m_curl; // lives on m_thread
    int m_load = 0;
};

} // namespace Brenvik::Util
