#pragma once

#include "DownloadManager/DownloadReason.h"
#include "DownloadManager/Export.h"

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>

namespace Brenvik::Util {

// How one download stands, as a window shows it: a value type that DownloadManager::RecordChanged
// carries and DownloadManager::Record(url) returns. Copied freely between threads; its properties
// are readable from QML.
class BRENVIK_DM_EXPORT DownloadRecord {
    Q_GADGET
    Q_PROPERTY(int id MEMBER id)
    Q_PROPERTY(QUrl url MEMBER url)
    Q_PROPERTY(State state MEMBER state)
    Q_PROPERTY(qint64 bytesReceived MEMBER bytesReceived)
    Q_PROPERTY(qint64 bytesTotal MEMBER bytesTotal)
    Q_PROPERTY(double progress READ progress)
    Q_PROPERTY(double rate MEMBER rate)
    Q_PROPERTY(qint64 timeRemaining MEMBER timeRemaining)
    Q_PROPERTY(QDateTime nextAttemptAt MEMBER nextAttemptAt)
    Q_PROPERTY(int attempts MEMBER attempts)
    Q_PROPERTY(qint64 resumedFrom MEMBER resumedFrom)
    Q_PROPERTY(QDateTime serverModified MEMBER serverModified)
    Q_PROPERTY(bool fromCache MEMBER fromCache)
    Q_PROPERTY(bool canPause MEMBER canPause)
    Q_PROPERTY(QString file MEMBER file)
    Q_PROPERTY(QString reason READ reasonMessage)
    Q_PROPERTY(QString reasonCategory READ reasonCategory)
    Q_PROPERTY(int httpStatus READ httpStatus)

public:
    enum State {
        Queued = 0,     // Download was called; the downloader has not reported yet
        Connecting,     // a request is out and no byte of its body has arrived
        Receiving,      // body bytes are arriving
        Paused,         // stopped by Pause; Resume continues
        WaitingToRetry, // an attempt failed; the next starts at nextAttemptAt
        Finished,       // the file is under `file`
        Failed,         // ended without a file; `reason` says why
        Cancelled,      // ended by Cancel
    };
    Q_ENUM(State)

    int id = 0; // a new one for every Download call; 0 for "no such download"
    QUrl url;
    State state = Queued;
    qint64 bytesReceived = 0; // bytes of the file so far, those kept from earlier attempts included
    qint64 bytesTotal = -1;   // -1 while unknown
    double rate = 0;          // bytes per second, smoothed over the last seconds; 0 while unknown
    qint64 timeRemaining = -1; // seconds at the current rate; -1 while unknown
    QDateTime nextAttemptAt;  // WaitingToRetry: when the next attempt starts (UTC); else invalid
    int attempts = 0;         // requests made for this download (1 without retries)
    qint64 resumedFrom = 0;   // bytes kept from an earlier attempt or run; 0 when started at byte 0
    QDateTime serverModified; // the server's Last-Modified of the file; invalid when not sent
    bool fromCache = false;   // the server answered 304 and `file` is the cached copy
    bool canPause = false;    // Pause stops this download and Resume continues it
    QString file;             // Finished: the file's path; else empty
    DownloadReason finishReason; // why it ended; category Unknown while it runs
    // The downloader's own fraction (0 to 1) for a downloader that tells no byte total; else -1.
    double reportedFraction = -1;

    // Fraction from 0 to 1; -1 while the total is unknown.
    double progress() const
    {
        if (state == Finished)
            return 1.0;
        if (bytesTotal > 0)
            return double(bytesReceived) / double(bytesTotal);
        return reportedFraction;
    }
    QString reasonMessage() const { return finishReason.message; }
    QString reasonCategory() const
    {
        return QString::fromLatin1(DownloadReason::CategoryName(finishReason.category));
    }
    int httpStatus() const { return finishReason.httpStatus; }
    bool isEnded() const { return state == Finished || state == Failed || state == Cancelled; }
};

} // namespace Brenvik::Util

Q_DECLARE_METATYPE(Brenvik::Util::DownloadRecord)
