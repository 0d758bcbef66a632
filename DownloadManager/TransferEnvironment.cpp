#include "DownloadManager/TransferEnvironment.h"

#include "DownloadManager/Environment/DirectoryRemovalQueue.h"
#include "DownloadManager/Environment/NetworkManagerPool.h"
#include "DownloadManager/Environment/TransferEnvironmentParts.h"
#include "DownloadManager/Environment/WriterThreadPool.h"

#include <algorithm>

namespace Brenvik::Util {

TransferEnvironment::TransferEnvironment(const TransferSettings& settings) : m_parts(std::make_unique<Parts>())
{
    Parts& parts = *m_parts;
    parts.settings.downloadsPerNetworkManager = std::max(1, settings.downloadsPerNetworkManager);
    parts.settings.writerThreads = std::max(1, settings.writerThreads);
    parts.settings.idleNetworkManagers = std::max(0, settings.idleNetworkManagers);
    parts.settings.idleNetworkManagerLingerMs = std::max(0, settings.idleNetworkManagerLingerMs);
    parts.removals = std::make_shared<DirectoryRemovalQueue>();
    parts.networkManagers = std::make_shared<NetworkManagerPool>(parts.settings.downloadsPerNetworkManager,
                                                                 parts.settings.idleNetworkManagers,
                                                                 parts.settings.idleNetworkManagerLingerMs);
    parts.writerThreads = std::make_shared<WriterThreadPool>(parts.settings.writerThreads, parts.removals);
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
    return m_parts->networkManagers->ManagerCount();
}

int TransferEnvironment::WriterThreadsStarted() const
{
    return m_parts->writerThreads->StartedCount();
}

} // namespace Brenvik::Util
