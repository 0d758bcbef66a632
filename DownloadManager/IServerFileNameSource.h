#pragma once

#include <QString>

namespace Brenvik::Util {

// Implemented, beside IDownloader, by a downloader that can name its file as the server does
// (DownloadSettings::useServerFileName), so that a host which chose the file's path itself (a
// resumable download's partialFile) can still place it under the server's name. Asked on the
// downloader's thread; the answer describes the current download and stays valid after its finish
// report.
class IServerFileNameSource {
public:
    virtual ~IServerFileNameSource() = default;
    // The name the file is saved under: the answer's Content-Disposition name, else the last
    // redirection target's, else the URL's, cleaned by SafeFileName and without leading dots.
    // Empty while no answer has come, or when the host did not ask for the server's name.
    virtual QString ServerGivenFileName() const = 0;
};

} // namespace Brenvik::Util
