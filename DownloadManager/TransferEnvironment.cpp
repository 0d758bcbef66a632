#include "DownloadManager/TransferEnvironment.h"

#include "DownloadManager/Environment/DirectoryRemovalQueue.h"
#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/Environment/TransferEnvironmentParts.h"
#include "DownloadManager/Environment/WriterThreadPool.h"
#include "DownloadManager/Environment/TransferThread.h"

#include <algorithm>

namespace Brenvik::Util {

TransferEnvironment::TransferEnvironment(const TransferSettings& settings) : m_parts(std::make_unique<Parts>())
{
    Parts& parts = *m_parts;
    parts.settings.downloadsPerNetworkManager = std::max(1, settings.downloadsPerNetworkManager);
    parts.settings.writerThreads = std::max(1, settings.writerThreads);
    parts.settings.idleNetworkManagers = std::max(0, settings.idleNetworkManagers);
    parts.settings.idleNetworkManagerLingerMs = std::max(0, settings.idleNetworkManagerLingerMs);
    parts.settings.proxy = settings.proxy;
    parts.removals = std::make_shared<DirectoryRemovalQueue>();
    parts.networkManagers = std::make_shared<NetworkManagerPool>(parts.settings.downloadsPerNetworkManager,
                                                                 parts.settings.idleNetworkManagers,
                                                                 parts.settings.idleNetworkManagerLingerMs,
                                                                 settings.proxy);
    parts.writerThreads = std::make_shared<WriterThreadPool>(parts.settings.writerThreads, parts.removals);
    parts.settings.transferThreads = std::max(0, settings.transferThreads);
    const int threads = parts.settings.transferThreads;
    const int writersEach = threads > 0 ? std::max(1, (parts.settings.writerThreads + threads - 1) / threads) : 0;
    for (int i = 0; i < threads; ++i)
        parts.transferThreads.push_back(std::make_shared<TransferThread>(
            parts.settings.downloadsPerNetworkManager, parts.settings.idleNetworkManagers,
            parts.settings.idleNetworkManagerLingerMs, writersEach, settings.proxy));
}

std::shared_ptr<TransferThread> TransferEnvironment::Parts::AssignTransferThread() const
{
    std::shared_ptr<TransferThread> best;
    for (const auto& thread : transferThreads) {
        if (!best || thread->Load() < best->Load())
            best = thread;
    }
    return best;
}

TransferEnvironment::~TransferEnvironment() = default;

TransferSettings TransferEnvironment::Settings() const
{
    return m_parts->settings;
}

void TransferEnvironment::RemoveFinishedDirectories()
{
    m_parts->removals->Drain();
}

int TransferEnvironment::NetworkManagerCount() const
{
    // The transfer threads' pools are theirs alone; only the manager's thread's are counted.
    return m_parts->networkManagers->ManagerCount();
}

int TransferEnvironment::WriterThreadsStarted() const
{
    return m_parts->writerThreads->StartedCount();
}

} // namespace Brenvik::Util
