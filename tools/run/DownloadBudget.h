#pragma once

#include <cstdint>

namespace Brenvik::Fetch {

// How many downloads at once a limit of the process lets run: what is in use when the budget is
// taken and a reserve come first, then each download costs the same. A plain value, made on any
// thread.
class DownloadBudget {
public:
    // `softLimit`: the limit's soft value, negative for none; `inUse`: counted against it now
    // (negative: unknown, none charged).
    DownloadBudget(std::int64_t softLimit, std::int64_t inUse, std::int64_t reserve, std::int64_t perDownload);

    // Downloads at once that fit, at least one: a program that may not run one runs one anyway.
    // Zero: no limit applies.
    int MaxDownloads() const { return m_maxDownloads; }
    std::int64_t SoftLimit() const { return m_softLimit; }

private:
    std::int64_t m_softLimit;
    int m_maxDownloads;
};

} // namespace Brenvik::Fetch
