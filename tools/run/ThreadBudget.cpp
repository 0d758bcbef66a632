/*
 * Builds a budget from the user's soft process limit and the threads that user has now, summed
 * from the status files in /proc. Root, and a limit that is unreadable, infinite or too large for
 * a signed 64-bit number, get a budget of -1 and 0 without a count. The sum is a snapshot, since
 * processes come and go during the walk.
 */
#include "tools/run/ThreadBudget.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <limits>
#include <sys/resource.h>
#include <unistd.h>

namespace Brenvik::Fetch {

namespace {

// The threads of every process whose real user is `uid`; -1 when /proc cannot be read.
std::int64_t CountThreadsOf(uid_t uid)
{
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return -1;
    std::int64_t threads = 0;
    while (const dirent* entry = ::readdir(proc)) {
        // Process directories are named by their number; entries such as "self" are skipped.
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        char path[sizeof entry->d_name + 16];
        std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        std::FILE* status = std::fopen(path, "re");
        if (status == nullptr)
            continue; // ended meanwhile, or not ours to read
        char line[256];
        long realUid = -1;
        long count = 0;
        while (std::fgets(line, sizeof line, status) != nullptr) {
            // The line lists several user ids with the real one first, and strtol stops after that
            // number.
            if (std::strncmp(line, "Uid:", 4) == 0)
                realUid = std::strtol(line + 4, nullptr, 10);
            else if (std::strncmp(line, "Threads:", 8) == 0)
                count = std::strtol(line + 8, nullptr, 10);
        }
        std::fclose(status);
        if (realUid == static_cast<long>(uid))
            threads += count;
    }
    ::closedir(proc);
    return threads;
}

} // namespace

ThreadBudget ThreadBudget::ForThisProcess()
{
    rlimit limit{};
    if (::getuid() == 0 || ::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<std::int64_t>::max()))
        return ThreadBudget(-1, 0);
    const std::int64_t threads = CountThreadsOf(::getuid());
    // This process has at least one thread, so 1 is the floor; it also replaces the -1 of an
    // unreadable /proc.
    return ThreadBudget(static_cast<std::int64_t>(limit.rlim_cur), std::max<std::int64_t>(threads, 1));
}

} // namespace Brenvik::Fetch
