#include "tools/run/DescriptorBudget.h"

#include <algorithm>
#include <dirent.h>
#include <limits>
#include <sys/resource.h>

namespace Brenvik::Fetch {

namespace {

// -1 when the system does not list them.
std::int64_t CountOpenDescriptors()
{
    DIR* dir = ::opendir("/dev/fd");
    if (dir == nullptr)
        return -1;
    std::int64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    // The listing's own descriptor was among them.
    return std::max<std::int64_t>(0, count - 1);
}

} // namespace

DescriptorBudget DescriptorBudget::ForThisProcess()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<std::int64_t>::max()))
        return DescriptorBudget(-1, 0);
    const std::int64_t open = CountOpenDescriptors();
    // Without a count the reserve alone has to do.
    return DescriptorBudget(static_cast<std::int64_t>(limit.rlim_cur), std::max<std::int64_t>(open, 0));
}

} // namespace Brenvik::Fetch
