#pragma once

#include <QObject>

#include <memory>
#include <vector>

namespace Brenvik::Util {

class TemporaryDir;

// Destroys the temporary directories that downloaders hand back, on the thread that made them
// (the host's objects are made and destroyed on the manager's thread), from the event loop rather
// than inside a downloader's destructor: a download's end then costs its owner no removal, and the
// removals of a burst of ended downloads run in one pass. Lives on the thread that created it and
// is used there only; no lock. What is left when it goes, or when Drain is called, goes at once.
class DirectoryRemovalQueue {
public:
    DirectoryRemovalQueue();
    ~DirectoryRemovalQueue();
    DirectoryRemovalQueue(const DirectoryRemovalQueue&) = delete;
    DirectoryRemovalQueue& operator=(const DirectoryRemovalQueue&) = delete;

    // Takes `dir` (its files must be closed by now); it is destroyed on a later pass of the event
    // loop, with its files when it auto-removes.
    void Add(std::unique_ptr<TemporaryDir> dir);
    // Destroys every directory waiting now.
    void Drain();

    int Waiting() const { return static_cast<int>(m_dirs.size()); }

private:
    std::vector<std::unique_ptr<TemporaryDir>> m_dirs;
    std::unique_ptr<QObject> m_context; // receives the deferred Drain; goes first, dropping a due one
    bool m_drainDue = false;
};

} // namespace Brenvik::Util
