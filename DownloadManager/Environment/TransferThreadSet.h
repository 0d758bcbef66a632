#pragma once

#include "DownloadManager/ProxySettings.h"

#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

namespace Brenvik::Util {

class TransferThread;

// The transfer threads of one TransferEnvironment, and which of them a download runs on. Each
// thread keeps network managers of its own, so a server's idle connections serve only the later
// downloads that run on the same thread: a download goes to the thread its origin (scheme, host,
// port) hashes to, unless that one runs `spillOver` or more downloads beyond the least busy
// thread, which then takes it. One server's downloads one after another thus stay on one thread
// and reuse its connections; hundreds at once spread over all of them.
//
// Owned through shared pointers by the environment and by the downloads that run on its threads;
// lives on the environment's thread, where every member is called; no lock.
class TransferThreadSet {
public:
    // `downloadsPerNetworkManager` applies to each thread's managers; `idleNetworkManagers` and
    // `writerThreads` to the set as a whole, divided among the threads (each gets at least one
    // writer thread). `spillOver` is at least 1.
    TransferThreadSet(int threads, int downloadsPerNetworkManager, int idleNetworkManagers, int idleLingerMs,
                      int writerThreads, int spillOver, std::optional<ProxySettings> proxy = std::nullopt,
                      const QStringList& extraCaCertificates = {});
    TransferThreadSet(const TransferThreadSet&) = delete;
    TransferThreadSet& operator=(const TransferThreadSet&) = delete;

    // The thread for a download of `url`; an empty URL (a downloader told to act before it was
    // given one) gets the least busy.
    std::shared_ptr<TransferThread> Choose(const QUrl& url) const;

    int Size() const { return static_cast<int>(m_threads.size()); }
    // Summed over the threads; each is asked on its own thread, waiting for the answer.
    int NetworkManagerCount() const;
    int WriterThreadsStarted() const;

private:
    std::vector<std::shared_ptr<TransferThread>> m_threads;
    const int m_spillOver;
};

} // namespace Brenvik::Util
