/*
 * Works out the download count once, in the constructor, from what the limit leaves after current
 * use and the reserve.
 */
#include "tools/run/DownloadBudget.h"

#include <algorithm>
#include <limits>

namespace Brenvik::Fetch {

DownloadBudget::DownloadBudget(std::int64_t softLimit, std::int64_t inUse, std::int64_t reserve,
                               std::int64_t perDownload)
    : m_softLimit(softLimit), m_maxDownloads(0)
{
    if (softLimit < 0)
        return;
    const std::int64_t spare = softLimit - std::max<std::int64_t>(0, inUse) - reserve;
    // Limit 256, 10 in use, reserve 60, 7 each: 186 / 7 gives 26; a negative spare still gives 1.
    m_maxDownloads = static_cast<int>(
        std::clamp<std::int64_t>(spare / std::max<std::int64_t>(1, perDownload), 1, std::numeric_limits<int>::max()));
}

} // namespace Brenvik::Fetch
