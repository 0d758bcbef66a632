#pragma once

#include <QString>

#include <memory>

namespace Brenvik::Fetch {

// An exclusive flock(2) on one file, held until this is destroyed. The kernel drops it with the
// process however that ends, so a lock file that nobody holds marks what a dead run left behind.
// Owned by whoever took it; used on one thread at a time.
class FileLock {
public:
    enum class Outcome {
        Locked, // this process holds it now
        Held,   // another open file holds it: a live run's
        Stale,  // locked, but the name no longer names that file (removed meanwhile): try again
        Failed, // missing, not a regular file, or cannot be opened
    };

    // Locks `name` in the directory open as `dirFd` without waiting, never through a symlink;
    // `create` makes it (mode 0600) when missing. Null unless the outcome is Locked.
    static std::unique_ptr<FileLock> TryLockAt(int dirFd, const char* name, bool create, Outcome* outcome);
    // The same in directory `dir`, itself no symlink; Failed when it is missing.
    static std::unique_ptr<FileLock> TryLockIn(const QString& dir, const char* name, bool create, Outcome* outcome);

    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : m_fd(fd) {}

    const int m_fd;
};

} // namespace Brenvik::Fetch
