#pragma once

#include "DownloadManager/DownloadReason.h"

#include <vector>

namespace Brenvik::Fetch {

// The program's exit statuses. The numbers are stable: scripts test them.
namespace ExitStatus {
constexpr int Ok = 0;            // every URL ended with a file
constexpr int Failed = 1;        // failures of different kinds, or one the codes below do not name
constexpr int Usage = 2;         // the command line or a directory it names is unusable
constexpr int FileError = 3;     // a file could not be written, read or placed
constexpr int Network = 4;       // refused, reset, timed out, host not found, stalled, a bad answer...
constexpr int Tls = 5;           // the TLS handshake failed, an untrusted certificate for one
constexpr int Auth = 6;          // the server answered 401 or 407
constexpr int Redirect = 7;      // a redirection was refused (scheme, downgrade, loop, too many)
constexpr int ServerError = 8;   // any other HTTP error status
constexpr int Checksum = 9;      // a file came whole with another digest than the one asked for
constexpr int Interrupted = 130; // Ctrl-C, SIGTERM or SIGHUP

// The status a failure of this kind alone would give.
int ForFailure(const Brenvik::Util::DownloadReason& reason);
// The run's status from the statuses of its failed URLs (ForFailure each): Ok without
// failures, their common status when they all agree, Failed otherwise.
int ForRun(const std::vector<int>& failures, bool interrupted);
} // namespace ExitStatus

} // namespace Brenvik::Fetch
