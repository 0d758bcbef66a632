#pragma once

#include "DownloadManager/IDownloadObserver.h"
#include "host/IInternetConnectionChecker.h"
#include "host/ioPath.h"

#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <ctime>
#include <functional>
#include <memory>

namespace Brenvik::Util {

// One download of one URL, owned by the download manager and used on the manager's thread.
// Reports reach the observer through IDownloadObserver::Update.
class IDownloader {
public:
    // Result codes, ordered by weight (a downloader combining two codes reports the larger):
    //   0 the body was written and the file closed       filename: the written file
    //   1 the server answered 304, the cached copy holds  filename: the cached copy
    //   2 cancelled through Cancel                         filename: the partial file, or empty
    //   3 the transfer failed (network error, no connection) filename: the partial file, or empty
    //   4 a local failure (no temporary directory, the file could not be opened or written)
    struct Result {
        int code = 0;
        long long mtime = 0; // server modification time, seconds since 1970-01-01 UTC
        QString filename;
    };

    using IsFileNamesDiffersFunc = std::function<bool(const Brenvik::ioPath&, const Brenvik::ioPath&)>;

    virtual ~IDownloader() = default;

    // Bytes in the output file so far; 0 when there is none. Safe from any thread.
    virtual qint64 GetDownloadedSize() = 0;
    // Whether the temporary directory of later downloads is deleted with its files.
    virtual void SetAutoRemoveTemporaryFiles(bool autoRemove) = 0;
    // Decides whether the cached copy and the downloaded file differ; empty compares last components.
    virtual void SetIsFileNamesDiffersFunc(const IsFileNamesDiffersFunc& func) = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // Stops the running download; its finish is reported with code 2.
    virtual void Cancel() = 0;
    // Stops the running download without any report; the caller destroys the downloader right after.
    virtual void Abort() = 0;
    virtual void Download(const QUrl& url, const QString& userAgent, const QString& cachedFile,
                          std::time_t cachedTime) = 0;
};

// The factory a host may give the manager; it must never return an empty pointer.
using CreateDownloaderFunc = std::function<std::unique_ptr<IDownloader>(
    IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& connectionChecker)>;

} // namespace Brenvik::Util
