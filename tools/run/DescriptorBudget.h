#pragma once

#include <cstdint>

namespace Brenvik::Fetch {

// How many downloads the open-file limit lets run at once. Every thread Qt starts takes a
// descriptor for its event loop, and the event dispatcher aborts the whole process when it cannot
// have one, so the only safe answer to "too many" is never to start them. A plain value, made on
// any thread.
class DescriptorBudget {
public:
    // Measured on this program with 1 to 300 downloads of 4 KiB files at once from a loopback
    // server (Qt 5.15 and 6.4, /proc/PID/fd sampled about every millisecond, beyond the 8 open at
    // start): a download held open costs 3.2 descriptors (its socket, its partial file and that
    // file's lock, a share of an HTTP thread's and a writer thread's eventfd). While downloads end
    // and start in bursts the peak was 3.5-4.7 per download without a cache and 6.2-6.4 with every
    // file cached (304, then copied out of the cache); 164 at once under a limit of 1024 ran out
    // with a warm cache. Rounded up with a margin; lower it as the library's cost falls.
    static constexpr std::int64_t kPerDownload = 8;
    // Beyond what is open when the budget is taken: what the library holds whatever the count
    // (parked writer threads, the first HTTP thread) and what this program opens now and then (a
    // file being placed or cached, name lookups, certificates). One download at a time peaked 4-7
    // above the start, its own included.
    static constexpr std::int64_t kReserve = 32;

    // `softLimit`: RLIMIT_NOFILE's soft value, negative for none; `open`: descriptors in use now.
    DescriptorBudget(std::int64_t softLimit, std::int64_t open);
    // This process's soft limit and its descriptors open now, from /dev/fd. No cap where the limit
    // cannot be read or is infinite; where the open ones cannot be listed, the reserve alone.
    static DescriptorBudget ForThisProcess();

    // Downloads at once that fit, at least one: a program that may not run one runs one anyway.
    // Zero: no limit applies.
    int MaxDownloads() const { return m_maxDownloads; }
    std::int64_t SoftLimit() const { return m_softLimit; }

private:
    std::int64_t m_softLimit;
    int m_maxDownloads;
};

} // namespace Brenvik::Fetch
