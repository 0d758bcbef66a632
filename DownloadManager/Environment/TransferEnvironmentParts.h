#pragma once

#include "DownloadManager/TransferEnvironment.h"

#include <memory>

namespace Brenvik::Util {

class DirectoryRemovalQueue;
class NetworkManagerPool;
class WriterThreadPool;

// What a TransferEnvironment holds. The pools are shared with the downloaders that lease from
// them, so they outlive the environment while a download of theirs is alive; all three live on
// the environment's thread.
struct TransferEnvironment::Parts {
    TransferSettings settings;
    std::shared_ptr<DirectoryRemovalQueue> removals;
    std::shared_ptr<NetworkManagerPool> networkManagers;
    std::shared_ptr<WriterThreadPool> writerThreads;
};

} // namespace Brenvik::Util
