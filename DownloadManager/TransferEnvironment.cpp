/*
 * Turns the caller's settings into the parts that a group of downloads shares, raising sizes that
 * are too small before anything is built from them. The constructor makes the removal queue, the
 * network manager pool and the writer pool, and adds a thread set only when transferThreads is
 * above 0. The other methods read or drain those same parts, and both counts add the thread set's
 * share to that of the environment's own pools.
 */
#include "DownloadManager/TransferEnvironment.h"

#include "DownloadManager/Environment/DirectoryRemovalQueue.h"
#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/Environment/TransferEnvironmentParts.h"
#include "DownloadManager/Environment/TransferThreadSet.h"
#include "DownloadManager/Environment/WriterThreadPool.h"

#include <algorithm>

namespace Brenvik::Util {

TransferEnvironment::TransferEnvironment(const TransferSettings& settings) : m_parts(std::make_unique<Parts>())
{
    Parts& parts = *m_parts;
    // The pools below are built from these raised values, not the caller's: 0 or -3 downloads per
    // manager becomes 1, while -3 idle managers becomes 0.
    parts.settings.downloadsPerNetworkManager = std::max(1, settings.downloadsPerNetworkManager);
    parts.settings.writerThreads = std::max(1, settings.writerThreads);
    parts.settings.idleNetworkManagers = std::max(0, settings.idleNetworkManagers);
    parts.settings.idleNetworkManagerLingerMs = std::max(0, settings.idleNetworkManagerLingerMs);
    parts.settings.proxy = settings.proxy;
    parts.settings.extraCaCertificates = settings.extraCaCertificates;
    // Must exist before the writer pool, which is handed this pointer when it is made.
    parts.removals = std::make_shared<DirectoryRemovalQueue>();
    parts.networkManagers = std::make_shared<NetworkManagerPool>(parts.settings.downloadsPerNetworkManager,
                                                                 parts.settings.idleNetworkManagers,
                                                                 parts.settings.idleNetworkManagerLingerMs,
                                                                 settings.proxy);
    parts.writerThreads = std::make_shared<WriterThreadPool>(parts.settings.writerThreads, parts.removals);
    parts.settings.transferThreads = std::max(0, settings.transferThreads);
    // A download leaves its origin's thread once that one runs a network manager's worth of
    // downloads more than another: it would need a manager, and a connection, of its own anyway.
    if (parts.settings.transferThreads > 0)
        parts.transferThreads = std::make_shared<TransferThreadSet>(
            parts.settings.transferThreads, parts.settings.downloadsPerNetworkManager,
            parts.settings.idleNetworkManagers, parts.settings.idleNetworkManagerLingerMs, parts.settings.writerThreads,
            parts.settings.downloadsPerNetworkManager, settings.proxy, settings.extraCaCertificates);
}

// Defaulted here, where Parts is a complete type; in the header, unique_ptr could not delete it.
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
    // Null when transferThreads is 0, and then the environment's own pool is the whole count.
    const auto& threads = m_parts->transferThreads;
    return m_parts->networkManagers->ManagerCount() + (threads ? threads->NetworkManagerCount() : 0);
}

int TransferEnvironment::WriterThreadsStarted() const
{
    const auto& threads = m_parts->transferThreads;
    return m_parts->writerThreads->StartedCount() + (threads ? threads->WriterThreadsStarted() : 0);
}

} // namespace Brenvik::Util
