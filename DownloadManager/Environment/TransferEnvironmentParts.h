#pragma once

#include "DownloadManager/TransferEnvironment.h"

#include <memory>
#include <vector>

namespace Brenvik::Util {

class DirectoryRemovalQueue;
class NetworkManagerPool;
class TransferThread;
class WriterThreadPool;

// What a TransferEnvironment holds. The pools are shared with the downloaders that lease from
// them, so they outlive the environment while a download of theirs is alive; all three live on
// the environment's thread.
struct TransferEnvironment::Parts {
    TransferSettings settings;
    std::shared_ptr<DirectoryRemovalQueue> removals;
    std::shared_ptr<NetworkManagerPool> networkManagers;
    std::shared_ptr<WriterThreadPool> writerThreads;
    // Empty unless settings.transferThreads > 0; the downloads are spread over them by load.
    std::vector<std::shared_ptr<TransferThread>> transferThreads;

    // The transfer thread with the fewest downloads, or null when there are none.
    std::shared_ptr<TransferThread> AssignTransferThread() const;
};

} // namespace Brenvik::Util
