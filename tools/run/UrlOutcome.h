#pragma once

#include "DownloadManager/DownloadReason.h"

#include <QString>
#include <QUrl>

#include <ctime>

namespace Brenvik::Fetch {

// How one URL of a run ended, as the program reports it. A plain value.
struct UrlOutcome {
    enum class Status { Ok, Cancelled, NetworkError, FileError };

    QUrl url;
    QString name; // what the progress line showed
    Status status = Status::FileError;
    int finishCode = 0; // the manager's, or the one the program chose for its own stop
    QString file;       // the placed file, "-" for standard output; empty unless Ok
    qint64 size = -1;   // bytes of the file as it finished; -1 when there was none
    bool fromCache = false;
    std::time_t mtime = 0;                // the server's time of the file; 0 when unknown
    Brenvik::Util::DownloadReason reason; // why it failed; Category::None when it did not
    int attempts = 0;                     // requests made for it
    qint64 resumedFrom = 0;               // bytes an earlier run or the output file (-c) gave it
    QString note;                         // one line the person should know, for instance of a restart; may be empty
    bool kept = false;        // -N: the file in place is current and stays untouched
    bool continuable = false; // not Ok, and its bytes wait for the same command to continue them

    static const char* StatusName(Status status);
    // The JSON's "status": "ok", "cancelled", or the kind of failure as the exit status names it
    // ("http-error", "auth-error", "network-error", "tls-error", "redirect-error", "file-error",
    // "checksum-error").
    static const char* StatusWord(const UrlOutcome& outcome);
};

} // namespace Brenvik::Fetch
