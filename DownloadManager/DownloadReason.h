#pragma once

#include <QMetaType>
#include <QString>

namespace Brenvik::Util {

// Why a download ended the way it did, in a form a program can act on and a person can read.
// A value type; copied freely between threads.
struct DownloadReason {
    enum class Category : int {
        Unknown = 0, // the downloader gave no reason
        None,        // a new file was written: nothing went wrong
        NotModified, // the server answered 304 and the cached copy was used
        Cancelled,   // Cancel, or the host's own stop
        HttpStatus,  // the server answered an error status; see httpStatus
        ConnectionRefused,
        ConnectionReset, // closed or reset before the answer was complete
        TimedOut,        // the network layer gave up waiting
        HostNotFound,
        Tls,                // the TLS handshake failed, for instance an untrusted certificate
        RedirectRefused,    // a redirection to another scheme, from https to http, a loop or too many
        Stalled,            // no data for longer than a stall limit allowed
        Disconnected,       // the internet connection checker reported no connection
        BadResponse,        // an answer that cannot be a correct file (too short, an unasked range...)
        NotModifiedNoCache, // a 304 with no cached copy to fall back on
        FileError,          // a local file could not be created, written or placed; see path
        OtherNetwork,       // any other network failure
        ChecksumMismatch,   // the file arrived whole but its digest is not the expected one; see path
    };

    Category category = Category::Unknown;
    int httpStatus = 0;  // the last HTTP status received; 0 when there was none
    QString message;     // for people: one line of English, never a password
    QString path;        // FileError: the file concerned
    QString systemError; // FileError: the system's own text for the failure, when there is one

    // A stable lower-case name for the category, such as "http-status" or "host-not-found".
    static const char* CategoryName(Category category)
    {
        switch (category) {
        case Category::Unknown: return "unknown";
        case Category::None: return "none";
        case Category::NotModified: return "not-modified";
        case Category::Cancelled: return "cancelled";
        case Category::HttpStatus: return "http-status";
        case Category::ConnectionRefused: return "connection-refused";
        case Category::ConnectionReset: return "connection-reset";
        case Category::TimedOut: return "timed-out";
        case Category::HostNotFound: return "host-not-found";
        case Category::Tls: return "tls";
        case Category::RedirectRefused: return "redirect-refused";
        case Category::Stalled: return "stalled";
        case Category::Disconnected: return "disconnected";
        case Category::BadResponse: return "bad-response";
        case Category::NotModifiedNoCache: return "not-modified-no-cache";
        case Category::FileError: return "file-error";
        case Category::OtherNetwork: return "network";
        case Category::ChecksumMismatch: return "checksum-mismatch";
        }
        return "unknown";
    }
};

} // namespace Brenvik::Util

Q_DECLARE_METATYPE(Brenvik::Util::DownloadReason)
