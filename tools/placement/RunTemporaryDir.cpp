#include "tools/placement/RunTemporaryDir.h"

#include "tools/placement/FileLock.h"

#include <QFile>

#include <glog/logging.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Brenvik::Fetch {

namespace {

const char kPrefix[] = "brenvik-fetch-run-";
constexpr std::size_t kRandomChars = 6; // mkdtemp's XXXXXX
const char kLockName[] = ".lock";
// Far deeper than anything a run makes; keeps a hostile tree from exhausting descriptors.
constexpr int kMaxDepth = 32;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd;
};

Fd OpenDirAt(int parent, const char* name)
{
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool IsRunDirName(const std::string& name)
{
    const std::size_t prefix = sizeof(kPrefix) - 1;
    return name.size() == prefix + kRandomChars && name.compare(0, prefix, kPrefix) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::vector<std::string> Children(int dir)
{
    std::vector<std::string> names;
    const int own = ::dup(dir); // closedir closes the descriptor it was given
    DIR* stream = own < 0 ? nullptr : ::fdopendir(own);
    if (stream == nullptr) {
        if (own >= 0)
            ::close(own);
        return names;
    }
    ::rewinddir(stream);
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(stream);
    return names;
}

// Everything below `dir` but `keep`, relative to descriptors all the way down, so that a symlink
// is removed as a link and never followed.
bool RemoveContents(int dir, int depth, const char* keep = nullptr)
{
    bool removed = true;
    for (const std::string& name : Children(dir)) {
        if (keep != nullptr && name == keep)
            continue;
        struct stat info {};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone already
        if (S_ISDIR(info.st_mode)) {
            const Fd child = OpenDirAt(dir, name.c_str());
            if (!child.ok() || depth >= kMaxDepth || !RemoveContents(child.get(), depth + 1) ||
                ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
                removed = false;
        } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
            removed = false;
        }
    }
    return removed;
}

// `name` below `parent` with everything in it; `dir` is it, open. The lock file goes last, so
// that what cannot be removed now is still found by a later sweep.
bool RemoveDir(int parent, const char* name, int dir)
{
    return RemoveContents(dir, 0, kLockName) && (::unlinkat(dir, kLockName, 0) == 0 || errno == ENOENT) &&
           ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

} // namespace

RunTemporaryDir::RunTemporaryDir(const QString& parent) : m_parent(parent) {}

RunTemporaryDir::~RunTemporaryDir()
{
    if (!m_lock)
        return;
    // Still locked while it goes, so that no sweep works on it at the same time.
    const QByteArray path = QFile::encodeName(m_path);
    const QByteArray parent = QFile::encodeName(m_parent);
    const Fd parentFd(::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
    const Fd dir = parentFd.ok() ? OpenDirAt(parentFd.get(), name.constData()) : Fd();
    if (!dir.ok() || !RemoveDir(parentFd.get(), name.constData(), dir.get()))
        LOG(WARNING) << "Cannot remove the temporary directory " << m_path.toStdString();
    m_lock.reset();
}

int RunTemporaryDir::SweepAbandoned(const QString& parent)
{
    const QByteArray parentPath = QFile::encodeName(parent);
    const Fd parentFd(::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.ok())
        return 0;
    int removed = 0;
    for (const std::string& name : Children(parentFd.get())) {
        if (!IsRunDirName(name))
            continue;
        const Fd dir = OpenDirAt(parentFd.get(), name.c_str()); // fails on a symlink
        struct stat info {};
        if (!dir.ok() || ::fstat(dir.get(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        FileLock::Outcome outcome = FileLock::Outcome::Failed;
        const std::unique_ptr<FileLock> lock = FileLock::TryLockAt(dir.get(), kLockName, false, &outcome);
        if (!lock) {
            // A run makes its lock file first thing; without one only an empty directory is
            // surely a run's. Its maker, if alive, finds it gone and makes another.
            if (outcome == FileLock::Outcome::Failed && ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) == 0)
                ++removed;
            continue;
        }
        // The lock is this directory's only while the name still leads to it.
        struct stat named {};
        if (::fstatat(parentFd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, info))
            continue;
        if (RemoveDir(parentFd.get(), name.c_str(), dir.get())) {
            ++removed;
            LOG(INFO) << "Removed " << name << ", left by a run that ended without cleaning up";
        } else {
            LOG(WARNING) << "Cannot remove " << name << " in " << parent.toStdString()
                         << ", left by a run that ended without cleaning up";
        }
    }
    return removed;
}

QString RunTemporaryDir::Path()
{
    if (!m_tried) {
        m_tried = true;
        if (!Create())
            LOG(WARNING) << "Cannot create a temporary directory in " << m_parent.toStdString();
    }
    return m_path;
}

bool RunTemporaryDir::Create()
{
    if (m_parent.isEmpty())
        return false;
    const QByteArray parent = QFile::encodeName(m_parent);
    const Fd parentFd(::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.ok())
        return false;
    // A sweep by another run starting at this moment may take the new directory for a dead
    // run's before its lock is taken; it is then gone, and a second name is drawn.
    for (int attempt = 0; attempt < 3; ++attempt) {
        QByteArray pattern = parent + '/' + kPrefix + QByteArray(kRandomChars, 'X');
        if (::mkdtemp(pattern.data()) == nullptr)
            return false;
        const QByteArray name = pattern.mid(pattern.lastIndexOf('/') + 1);
        const Fd dir = OpenDirAt(parentFd.get(), name.constData());
        struct stat info {};
        if (!dir.ok() || ::fstat(dir.get(), &info) != 0)
            continue;
        FileLock::Outcome outcome = FileLock::Outcome::Failed;
        std::unique_ptr<FileLock> lock = FileLock::TryLockAt(dir.get(), kLockName, true, &outcome);
        struct stat named {};
        if (lock && ::fstatat(parentFd.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(named, info)) {
            m_path = QFile::decodeName(pattern);
            m_lock = std::move(lock);
            return true;
        }
        if (outcome == FileLock::Outcome::Failed &&
            ::fstatat(parentFd.get(), name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            // Still there, so not a sweep's doing: the next name would fail the same way.
            ::unlinkat(parentFd.get(), name.constData(), AT_REMOVEDIR);
            return false;
        }
    }
    return false;
}

} // namespace Brenvik::Fetch
