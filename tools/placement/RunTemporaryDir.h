#pragma once

#include <QString>

#include <memory>

namespace Brenvik::Fetch {

class FileLock;

// The run's own directory for downloads that cannot wait in the output directory:
// "brenvik-fetch-run-XXXXXX" below the system's temporary directory, made on first use, with a
// lock file inside that this process holds for as long as it lives. A run killed before it could
// clean up leaves a directory whose lock nobody holds; SweepAbandoned removes those and never a
// live run's. Owned by main on the main thread; removes its directory when destroyed, which must
// come after every downloader writing into it is gone.
class RunTemporaryDir {
public:
    explicit RunTemporaryDir(const QString& parent);
    ~RunTemporaryDir();
    RunTemporaryDir(const RunTemporaryDir&) = delete;
    RunTemporaryDir& operator=(const RunTemporaryDir&) = delete;

    // Removes the run directories directly below `parent` that belong to this user and whose
    // lock nobody holds, without following a symlink; an empty one without a lock file (its run
    // died while making it) goes too. Returns how many went.
    static int SweepAbandoned(const QString& parent);

    // The directory, made and locked on the first call; empty when it cannot be made.
    QString Path();

private:
    bool Create();

    const QString m_parent;
    QString m_path;
    std::unique_ptr<FileLock> m_lock; // held while m_path is in use
    bool m_tried = false;
};

} // namespace Brenvik::Fetch
