#pragma once

#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadReason.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <chrono>
#include <optional>

namespace Brenvik::Util {

// How one attempt (one request, its redirections and the answer) ended: what DownloadAttempt saw
// of the answer, and what a policy decides from. A plain value; one thread.
struct AttemptResult {
    enum class Kind {
        Complete,       // the answer ended whole: the file's body, or an answer without error
        NotModified,    // a 304
        CannotContinue, // the bytes on disk can never be continued (another version, a misfit range)
        Failed,         // anything else that ended the attempt early
    };
    Kind kind = Kind::Failed;
    DownloadReason reason; // CannotContinue, Failed: why
    // Failed with an error status of the server: that status (it decides alone); else 0.
    int answerStatus = 0;
    // Failed otherwise: whether a later attempt can get past it (a lost connection can, a refused
    // redirection cannot).
    bool transient = false;
    // What the answer's Retry-After asked; only a 429 or a 503 is heard.
    std::optional<std::chrono::milliseconds> retryAfter;
    qint64 sizeBefore = 0;    // the file's size when the attempt started
    qint64 sizeAfter = 0;     // the file's size now
    bool namesDiffer = false; // NotModified: the cached copy's name differs from the download's

    // The last answer, the one no redirection followed.
    int httpStatus = 0;      // 0: none came
    QUrl url;                // the URL it came from, after the redirections
    qint64 received = 0;     // body bytes it brought into the file (with what the reply still held at its end)
    qint64 length = -1;      // its Content-Length; -1: none or unreadable
    QByteArray contentRange; // its Content-Range as sent
    QByteArray contentEncoding; // its Content-Encoding, trimmed
    QString etag;            // strong only
    QString lastModified;    // as sent, when it is safe to send back
    long long mtime = kNoLastModified; // its Last-Modified in seconds since 1970
    QString serverFileName;            // the name its headers and URL give the file; empty but for a 2xx
    // Failed: the failure in the words of a log line (Qt's own text for a network error, without
    // any password); the reason's message otherwise.
    QString errorText;
    bool refused = false;  // its headers, or the owner, refused the answer: no later attempt helps
    bool timedOut = false; // the connect or the stall limit ended it
    bool stopped = false;  // DownloadAttempt::Stop ended it
};

} // namespace Brenvik::Util
