#include "tools/placement/FileLock.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Brenvik::Fetch {

std::unique_ptr<FileLock> FileLock::TryLockAt(int dirFd, const char* name, bool create, Outcome* outcome)
{
    *outcome = Outcome::Failed;
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
    const int fd = ::openat(dirFd, name, flags, 0600);
    if (fd < 0)
        return nullptr;
    std::unique_ptr<FileLock> lock(new FileLock(fd));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *outcome = errno == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
        return nullptr;
    }
    // Whoever held it before may have removed the file, and maybe made a new one, while this
    // waited for the lock: a lock on an unlinked file guards nothing.
    struct stat named {};
    if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino) {
        *outcome = Outcome::Stale;
        return nullptr;
    }
    *outcome = Outcome::Locked;
    return lock;
}

std::unique_ptr<FileLock> FileLock::TryLockIn(const QString& dir, const char* name, bool create, Outcome* outcome)
{
    *outcome = Outcome::Failed;
    const int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return nullptr;
    std::unique_ptr<FileLock> lock = TryLockAt(dirFd, name, create, outcome);
    ::close(dirFd);
    return lock;
}

FileLock::~FileLock()
{
    ::close(m_fd); // releases the flock
}

} // namespace Brenvik::Fetch
