#pragma once

#include "host/TemporaryDir.h"

#include <QString>

#include <memory>

class QUrl;

// Where a download's file lives and what it is called, the same for both downloaders. Stateless;
// called on the downloader's thread, where the directory it makes is also destroyed.
namespace Brenvik::Util::DownloadFiles {

// A fresh directory for one download; null when the system refused one.
std::unique_ptr<TemporaryDir> MakeDirectory(bool autoRemove);
// The file name `url` gives: its last path segment, made safe; a fallback when it has none.
QString NameFor(const QUrl& url);
// The name a redirection target gives the file: as NameFor, but empty when its path ends in "/",
// which leaves the file as it is named.
QString RedirectedName(const QUrl& target);
// RedirectedName, with the ERROR line both downloaders write when the target names no file.
QString HopName(const QUrl& target);

} // namespace Brenvik::Util::DownloadFiles
