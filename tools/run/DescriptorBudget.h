#pragma once

#include "DownloadManager/TransferSettings.h"
#include "tools/run/DownloadBudget.h"

#include <cstdint>

namespace Brenvik::Fetch {

// How many downloads the open-file limit lets run at once. Every thread Qt starts takes a
// descriptor for its event loop, and the event dispatcher aborts the whole process when it cannot
// have one, so the only safe answer to "too many" is never to start them. The program's downloads
// share the network managers and writer threads of its manager's environment, made with the
// default TransferSettings. A plain value, made on any thread.
class DescriptorBudget : public DownloadBudget {
public:
    // Measured on this program by FetchScaleTest's TheDescriptorBudgetChargesWhatADownloadHoldsOpen
    // (/proc/PID/fd of a run with 1 and of one with 48 downloads held open mid-body, no cache; 104
    // more for 47 more downloads on Qt 6.4 and 5.15 alike): a download held open costs its socket
    // and its file, a sixth of its network manager's HTTP thread and a share of the writer
    // threads' eventfds, 2.2 in all. Rounded up.
    static constexpr std::int64_t kHeldPerDownload = 3;
    // A network manager whose downloads have ended keeps its HTTP thread and its keep-alive
    // connections, up to six per host: the same test counts 56 for the 8 managers of 48 downloads
    // that ended.
    static constexpr std::int64_t kPerIdleNetworkManager = 7;
    // The peak, while downloads end and start in bursts: the managers of the ended ones linger
    // (idleNetworkManagerLingerMs) beside those of the new ones, a second share of a manager for
    // each, and a file answered from the cache is copied out of it through two more. Sampled on
    // 300 downloads at once, that peak was 3.5-4.7 per download without a cache and 6.2-6.4 with
    // every file cached.
    static constexpr std::int64_t kPerDownload =
        kHeldPerDownload + (kPerIdleNetworkManager + 5) / 6 + 2; // a second manager share, rounded up
    // Beyond what is open when the budget is taken: the network managers the library keeps however
    // many downloads run, with their connections, and what the library and this program hold
    // besides (parked writer threads, a file being placed or cached, name lookups, certificates;
    // one download at a time peaked 4-7 above the start, its own included).
    static constexpr std::int64_t kReserve =
        32 + Util::TransferSettings::kDefaultIdleNetworkManagers * kPerIdleNetworkManager;

    // `softLimit`: RLIMIT_NOFILE's soft value, negative for none; `open`: descriptors in use now.
    DescriptorBudget(std::int64_t softLimit, std::int64_t open)
        : DownloadBudget(softLimit, open, kReserve, kPerDownload)
    {}
    // This process's soft limit and its descriptors open now, from /dev/fd. No cap where the limit
    // cannot be read or is infinite; where the open ones cannot be listed, the reserve alone.
    static DescriptorBudget ForThisProcess();
};

} // namespace Brenvik::Fetch
