/*
 * Turns the end of a download into fixed words, where StatusWord refines a failure through the
 * exit status of its reason and falls back to the coarser StatusName for the rest.
 */
#include "tools/run/UrlOutcome.h"

#include "tools/run/ExitStatus.h"

namespace Brenvik::Fetch {

const char* UrlOutcome::StatusName(Status status)
{
    switch (status) {
    case Status::Ok: return "ok";
    case Status::Cancelled: return "cancelled";
    case Status::NetworkError: return "network-error";
    case Status::FileError: return "file-error";
    }
    // Reached only by a value outside the enum. Without a default case, compilers can warn when an
    // enumerator is added but not handled.
    return "file-error";
}

const char* UrlOutcome::StatusWord(const UrlOutcome& outcome)
{
    if (outcome.status == Status::Ok || outcome.status == Status::Cancelled)
        return StatusName(outcome.status);
    switch (ExitStatus::ForFailure(outcome.reason)) {
    case ExitStatus::FileError: return "file-error";
    case ExitStatus::Network: return "network-error";
    case ExitStatus::Tls: return "tls-error";
    case ExitStatus::Auth: return "auth-error";
    case ExitStatus::Redirect: return "redirect-error";
    case ExitStatus::ServerError: return "http-error";
    case ExitStatus::Checksum: return "checksum-error";
    default: break;
    }
    return StatusName(outcome.status);
}

} // namespace Brenvik::Fetch
