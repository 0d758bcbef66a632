#include "DownloadManager/Engine/DownloadFiles.h"

#include "DownloadManager/SafeFileName.h"

#include <QUrl>

namespace Brenvik::Util::DownloadFiles {

std::unique_ptr<TemporaryDir> MakeDirectory(bool autoRemove)
{
    auto directory = std::make_unique<TemporaryDir>();
    if (!directory->isValid())
        return nullptr;
    directory->setAutoRemove(autoRemove);
    return directory;
}

QString NameFor(const QUrl& url)
{
    // A server-chosen name must not leave the directory; a URL without one still needs a file.
    const QString name = RedirectedName(url);
    return name.isEmpty() ? QStringLiteral("index.html") : name;
}

QString RedirectedName(const QUrl& target)
{
    return SafeFileName(target.fileName(QUrl::FullyDecoded));
}

} // namespace Brenvik::Util::DownloadFiles
