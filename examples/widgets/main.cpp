// A "Downloads" window: type a URL, watch it arrive, pause, resume or cancel it.
#include "DownloadsWindow.h"

#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/LogBridge.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    Brenvik::Util::InstallQtLogBridge();

    // Null services: the library's own connection checker and user agent.
    Brenvik::Util::DownloadManager manager(nullptr, nullptr);
    manager.SetCustomCreateDownloader([](auto* observer, const auto& checker) {
        return Brenvik::Util::CreateResumableDownloader(observer, checker);
    });

    DownloadsWindow window(&manager, QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    for (const QString& url : app.arguments().mid(1))
        window.Add(url);
    window.show();
    return app.exec();
}
