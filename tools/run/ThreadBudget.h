#pragma once

#include "tools/run/DownloadBudget.h"

#include <cstdint>

namespace Brenvik::Fetch {

// How many downloads the per-user process limit (RLIMIT_NPROC, which counts threads) lets run at
// once. A thread Qt cannot start leaves its download silent until the stall limit, so the only
// good answer to "too many" is never to start them. A plain value, made on any thread.
class ThreadBudget : public DownloadBudget {
public:
    // A download's writer thread and a share of the HTTP threads of the network managers.
    static constexpr std::int64_t kPerDownload = 2;
    // Beyond the threads in use when the budget is taken: the first HTTP thread, name lookups,
    // parked writer threads.
    static constexpr std::int64_t kReserve = 6;

    // `softLimit`: RLIMIT_NPROC's soft value, negative for none; `inUse`: the user's threads now.
    ThreadBudget(std::int64_t softLimit, std::int64_t inUse) : DownloadBudget(softLimit, inUse, kReserve, kPerDownload)
    {}
    // This user's limit and threads, from /proc. No cap for a limit that cannot be read or is
    // infinite, or for root, whom the limit does not bind.
    static ThreadBudget ForThisProcess();
};

} // namespace Brenvik::Fetch
