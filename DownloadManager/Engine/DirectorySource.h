#pragma once

#include "host/TemporaryDir.h"

#include <memory>

namespace Brenvik::Util {

// Where a downloader takes its download's directory from and gives it back to, instead of making
// and destroying the host's object itself: a downloader that runs on another thread than the
// manager's gets directories made there and hands them back for destruction there. Take and
// GiveBack are called on the downloader's thread; an implementation locks what it shares.
class DirectorySource {
public:
    virtual ~DirectorySource() = default;
    // A fresh directory, or null when none could be made.
    virtual std::unique_ptr<TemporaryDir> Take() = 0;
    // A directory whose files are closed; destroyed later on the thread that made it.
    virtual void GiveBack(std::unique_ptr<TemporaryDir> dir) = 0;
};

} // namespace Brenvik::Util
