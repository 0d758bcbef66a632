#include "tools/run/UrlOutcome.h"

namespace Brenvik::Fetch {

const char* UrlOutcome::StatusName(Status status)
{
    switch (status) {
    case Status::Ok: return "ok";
    case Status::Cancelled: return "cancelled";
    case Status::NetworkError: return "network-error";
    case Status::FileError: return "file-error";
    }
    return "file-error";
}

} // namespace Brenvik::Fetch
