#include "DownloadManager/Engine/DownloadFiles.h"

#include "DownloadManager/Engine/ReplyInfo.h"
#include "DownloadManager/SafeFileName.h"

#include <QUrl>

#include <glog/logging.h>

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

QString HopName(const QUrl& target)
{
    const QString name = RedirectedName(target);
    if (name.isEmpty())
        LOG(ERROR) << "URL has empty filepath. URL = " << ReplyInfo::LogUrl(target);
    return name;
}

} // namespace Brenvik::Util::DownloadFiles
