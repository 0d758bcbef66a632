/*
 * Reduces a run to one exit status in two steps: ForFailure maps a failed URL's reason to a
 * status, and ForRun folds those statuses and the interrupt flag into one.
 */
#include "tools/run/ExitStatus.h"

#include <algorithm>

namespace Brenvik::Fetch::ExitStatus {

using Category = Brenvik::Util::DownloadReason::Category;

int ForFailure(const Brenvik::Util::DownloadReason& reason)
{
    switch (reason.category) {
    case Category::FileError: return FileError;
    case Category::ChecksumMismatch: return Checksum;
    case Category::Tls: return Tls;
    case Category::RedirectRefused: return Redirect;
    // 401 and 407 give Auth; a 404 or 503 gives ServerError.
    case Category::HttpStatus: return reason.httpStatus == 401 || reason.httpStatus == 407 ? Auth : ServerError;
    case Category::ConnectionRefused:
    case Category::ConnectionReset:
    case Category::TimedOut:
    case Category::HostNotFound:
    case Category::Stalled:
    case Category::Disconnected:
    case Category::BadResponse:
    case Category::NotModifiedNoCache:
    case Category::OtherNetwork: return Network;
    case Category::Unknown:
    case Category::None:
    case Category::NotModified:
    case Category::Cancelled: return Failed;
    }
    // Reached only by a value that none of the cases lists.
    return Failed;
}

int ForRun(const std::vector<int>& failures, bool interrupted)
{
    // Outranks the failures, since the URLs an interrupt cancels come in as Failed.
    if (interrupted)
        return Interrupted;
    if (failures.empty())
        return Ok;
    const bool same =
        std::all_of(failures.begin(), failures.end(), [&](int status) { return status == failures.front(); });
    // {4, 4} gives 4; {4, 9} gives 1.
    return same ? failures.front() : Failed;
}

} // namespace Brenvik::Fetch::ExitStatus
