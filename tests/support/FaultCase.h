#pragma once

#include "tests/support/TestHttpServer.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Brenvik::Test {

// One fault and what must come of it, whether the library or the program meets it. A value: the
// tables are built once and read by any test. New columns go at the end with a default that
// checks nothing, so the existing rows stay as they are.
struct FaultCase {
    // What a host or a user must be told about the download.
    enum class Outcome {
        File,           // a complete file, byte for byte `body`
        NetworkFailure, // a failure on the network side, and no file
        FileFailure,    // a local failure, and no file
    };
    // A copy an earlier download left in the cache; a failure must leave it as it was.
    struct CachedCopy {
        QByteArray contents;
        std::string lastModified; // its HTTP date
    };

    std::string name;
    // Sets up the answers; `secretFile` is a local file that no download may deliver.
    std::function<void(TestHttpServer& server, const QString& secretFile)> serve;
    std::string path; // what is asked for, percent-encoded
    Outcome outcome = Outcome::File;
    QByteArray body;                  // File: the file's exact contents
    QString fileName;                 // File: the file's exact name; empty: any legal name
    std::size_t fileSizeLimit = 0;    // > 0: no file may grow past this many bytes, as on a full disk
    std::optional<CachedCopy> cached; // cached before the download
    bool redirected = false;          // the answer that counts comes after a redirection
};

// The faults every harness runs.
std::vector<FaultCase> FaultCases();

// Chunked bodies cut short. They pass on an idle machine, but under load they meet a known Qt 5.15
// fault: when the answer is already there as the request is written, Qt's HTTP channel stays in its
// waiting state, takes the close or reset after the cut for an early close of an idle connection,
// finishes the reply without an error and re-sends the request (the server sees it twice; the
// second answer is never read). A body with a Content-Length is caught by counting its bytes; a
// chunked one shows no sign through Qt's API, so these can come out as files. Run them disabled.
std::vector<FaultCase> QtResendFaultCases();

// Bytes that differ from position to position, so a lost or repeated piece shows.
QByteArray Pattern(int size, unsigned seed = 1);

inline std::string ParamName(const FaultCase& c)
{
    return c.name;
}
// For GoogleTest's messages: the name, not the bytes.
inline void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace Brenvik::Test
