// The "Downloads" window in QML: the manager and its list model are all the QML side needs.
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadListModel.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/LogBridge.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QStandardPaths>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    Brenvik::Util::InstallQtLogBridge();

    Brenvik::Util::DownloadManager manager(nullptr, nullptr);
    manager.SetCustomCreateDownloader([](auto* observer, const auto& checker) {
        return Brenvik::Util::CreateResumableDownloader(observer, checker);
    });
    Brenvik::Util::DownloadListModel model(&manager);

    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty("downloads", &manager);
    engine.rootContext()->setContextProperty("downloadModel", &model);
    engine.rootContext()->setContextProperty(
        "saveDir", QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
    engine.load(QUrl("qrc:/Main.qml"));
    if (engine.rootObjects().isEmpty())
        return 1;
    for (const QString& url : app.arguments().mid(1))
        QMetaObject::invokeMethod(engine.rootObjects().first(), "add", Q_ARG(QVariant, url));
    return app.exec();
}
