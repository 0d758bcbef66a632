// A host that uses the library as the README shows, without ever touching glog: it downloads the
// URL given, lets the finished task go, and exits with the finish code. With "--bridge" it sends
// the library's lines to Qt's logging first and prints what arrives there on stdout.
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/LogBridge.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>
#include <cstring>

namespace {

void PrintQtMessage(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    std::printf("qt %s: %s\n", context.category ? context.category : "-", message.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 100;
    if (argc > 2 && std::strcmp(argv[2], "--bridge") == 0) {
        qInstallMessageHandler(PrintQtMessage);
        Brenvik::Util::InstallQtLogBridge();
    }
    Brenvik::Util::DownloadManager manager(nullptr, nullptr);
    int finishCode = 101;
    QObject::connect(&manager, &Brenvik::Util::DownloadManager::DownloadComplete, &app,
                     [&](int code, const QUrl& url) {
                         finishCode = code;
                         manager.Cancel(url); // let the finished task go
                         QCoreApplication::quit();
                     }, Qt::QueuedConnection);
    manager.Download(QUrl(QString::fromLocal8Bit(argv[1])));
    app.exec();
    return finishCode;
}
