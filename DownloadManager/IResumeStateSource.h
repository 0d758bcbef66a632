#pragma once

#include <QString>
#include <QtGlobal>

namespace Brenvik::Util {

// Implemented, beside IDownloader, by a downloader that resumes, so that its host can tell how a
// download went and keep what it needs to continue it later. Asked on the downloader's thread; the
// answers describe the current download, and stay valid after its finish report.
class IResumeStateSource {
public:
    virtual ~IResumeStateSource() = default;
    // Requests made for the current download so far.
    virtual int Attempts() const = 0;
    // Bytes already in the file that the first answer continued after; 0 when it started at byte 0.
    virtual qint64 ResumedFrom() const = 0;
    // The validator the file's bytes came with (strong ETag, else Last-Modified); empty when none.
    virtual QString ResumeValidator() const = 0;
};

} // namespace Brenvik::Util
