#pragma once

#include "DownloadManager/TransferEnvironment.h"

#include <memory>

namespace Brenvik::Util {

class DirectoryRemovalQueue;
class NetworkManagerPool;
class TransferThreadSet;
class WriterThreadPool;

// What a TransferEnvironment holds. The pools are shared with the downloaders that lease from
// them, so they outlive the environment while a download of theirs is alive; all of them live on
// the environment's thread.
struct TransferEnvironment::Parts {
    TransferSettings settings;
    std::shared_ptr<DirectoryRemovalQueue> removals;
    std::shared_ptr<NetworkManagerPool> networkManagers;
    std::shared_ptr<WriterThreadPool> writerThreads;
    // Null unless settings.transferThreads > 0; the factories' downloads then run there, and the
    // two pools above serve only downloaders that run on this thread.
    std::shared_ptr<TransferThreadSet> transferThreads;
};

} // namespace Brenvik::Util
