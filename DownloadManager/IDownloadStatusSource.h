#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <functional>

namespace Brenvik::Util {

// Implemented, beside IDownloader, by a downloader that can say how its download stands while it
// runs, so that a host can show bytes, a total and a phase instead of a fraction alone. Asked and
// called back on the downloader's thread; the answer describes the current download and stays
// valid after its finish report.
class IDownloadStatusSource {
public:
    enum class Phase : int {
        Idle = 0,       // Download not called yet
        Connecting,     // a request is out and no byte of its body has arrived
        Receiving,      // body bytes are arriving
        Paused,         // stopped by Pause; Resume continues
        WaitingToRetry, // an attempt failed and the next one is due at nextAttemptAt
        Ended,          // the finish report has been sent
    };

    struct Status {
        Phase phase = Phase::Idle;
        qint64 bytesReceived = 0; // bytes of the file so far, also those kept from earlier attempts
        qint64 bytesTotal = -1;   // the whole file's size; -1 while unknown
        QDateTime nextAttemptAt;  // WaitingToRetry: when the next attempt starts (UTC); else invalid
        bool canPause = false;    // whether Pause stops the download and Resume continues it
    };

    virtual ~IDownloadStatusSource() = default;
    virtual Status CurrentStatus() const = 0;
    // `changed` is called, on the downloader's thread, after every change of phase (bytes already
    // reach the observer as progress reports). Empty: no calls. The downloader keeps a copy.
    virtual void SetStatusChangedCallback(std::function<void()> changed) = 0;
};

} // namespace Brenvik::Util
