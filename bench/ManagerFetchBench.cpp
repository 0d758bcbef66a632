// Downloads the URLs through DownloadManager with the library's own downloader, the way
// brenvik-fetch does without a cache, and moves each finished file into OUTDIR. It stands in for
// the program where the program cannot be pointed at a private certificate authority, and shows
// the library's own cost beside the program's.
//
// Usage: ManagerFetchBench [--ca-certificate FILE] [--parallel N] [--transfer-threads N] [--transport curl]
//                          [--stats] OUTDIR URL...
// --ca-certificate: trust the PEM certificates in FILE (and only those) for https.
// --parallel: at most N downloads at once, the rest started in order as others end (default: all).
// --transfer-threads: TransferSettings::transferThreads of the manager's environment (default:
//          the library's default).
// --transport curl: the resumable downloader on the curl transport (no retries) instead of the
//          default downloader, which Qt's network stack carries.
// --stats: at the end, print one line of what the manager's (main) thread spent: its CPU time,
//          the events it handled and the MiB downloaded, and both per MiB.
// Prints failures (and the stats line) only; exit status 0 when every URL ended with its file in OUTDIR.
#include "DownloadManager/CreateResumableDownloader.h"
#include "DownloadManager/DownloadCodes.h"
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/TransferEnvironment.h"
#include "host/ICustomizationManager.h"
#include "host/IInternetConnectionChecker.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <glog/logging.h>

#include <ctime>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace {

using namespace std::chrono_literals;

class AlwaysConnected : public Brenvik::App::IInternetConnectionChecker {
public:
    bool IsConnected() const override { return true; }
    std::chrono::milliseconds GetCheckInterval() const override { return 1000ms; }
};

class FixedUserAgent : public Brenvik::App::ICustomizationManager {
public:
    std::pair<std::string, std::string> GetUserAgent() const override { return {"", "ManagerFetchBench"}; }
};

int Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--ca-certificate FILE] [--parallel N] [--transfer-threads N] [--transport curl] [--stats] "
                 "OUTDIR URL...\n",
                 program);
    return 2;
}

// Counts the events delivered on the main thread: what the manager's thread is woken for.
class CountingApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (QThread::currentThread() == thread())
            ++mainThreadEvents;
        return QCoreApplication::notify(receiver, event);
    }
    long long mainThreadEvents = 0; // main thread only
};

double ThreadCpuMs()
{
#if defined(CLOCK_THREAD_CPUTIME_ID)
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
#else
    return -1.0;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_WARNING;
    CountingApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args[0] == QLatin1String("--ca-certificate")) {
        const QList<QSslCertificate> authorities = QSslCertificate::fromPath(args[1]);
        if (authorities.isEmpty()) {
            std::fprintf(stderr, "no certificate in %s\n", qPrintable(args[1]));
            return 2;
        }
        // Before the first request: each request takes the default configuration when it is made.
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(config);
        args = args.mid(2);
    }
    int parallel = 0;
    if (args.size() >= 2 && args[0] == QLatin1String("--parallel")) {
        bool ok = false;
        parallel = args[1].toInt(&ok);
        if (!ok || parallel < 1)
            return Usage(argv[0]);
        args = args.mid(2);
    }
    int transferThreads = -1;
    if (args.size() >= 2 && args[0] == QLatin1String("--transfer-threads")) {
        bool ok = false;
        transferThreads = args[1].toInt(&ok);
        if (!ok || transferThreads < 0)
            return Usage(argv[0]);
        args = args.mid(2);
    }
    bool curl = false;
    if (args.size() >= 2 && args[0] == QLatin1String("--transport")) {
        curl = args[1] == QLatin1String("curl");
        if (!curl || !Brenvik::Util::TransportAvailable(Brenvik::Util::Transport::Curl))
            return Usage(argv[0]);
        args = args.mid(2);
    }
    bool stats = false;
    if (!args.isEmpty() && args[0] == QLatin1String("--stats")) {
        stats = true;
        args = args.mid(1);
    }
    if (args.size() < 2)
        return Usage(argv[0]);
    const QDir outDir(args.takeFirst());
    if (!outDir.exists())
        return Usage(argv[0]);

    // Owned by main(), on the main thread only, no lock: like everything below.
    std::set<QUrl> pending;
    std::vector<QUrl> order;
    for (const QString& text : args) {
        if (pending.insert(QUrl(text)).second)
            order.push_back(QUrl(text));
    }
    if (parallel == 0)
        parallel = static_cast<int>(order.size());
    size_t next = 0;
    int running = 0;
    int failures = 0;
    qint64 bytes = 0;

    Brenvik::Util::DownloadManager manager(std::make_shared<AlwaysConnected>(), std::make_shared<FixedUserAgent>());
    if (transferThreads >= 0) {
        Brenvik::Util::TransferSettings settings;
        settings.transferThreads = transferThreads;
        manager.SetTransferEnvironment(std::make_shared<Brenvik::Util::TransferEnvironment>(settings));
    }
    if (curl) {
        Brenvik::Util::ResumableDownloaderOptions options;
        options.retries = 0;
        options.transport = Brenvik::Util::Transport::Curl;
        manager.SetCustomCreateDownloader(
            [options, environment = manager.GetTransferEnvironment()](auto* observer, const auto& checker) {
                return Brenvik::Util::CreateResumableDownloader(observer, checker, options, environment);
            });
    }
    const auto startMore = [&] {
        while (running < parallel && next < order.size()) {
            ++running;
            manager.Download(order[next++]);
        }
    };
    QObject::connect(&manager, &Brenvik::Util::DownloadManager::DownloadComplete, &app,
                     [&](int code, const QUrl& url, const QString& filename) {
                         if (pending.erase(url) == 0)
                             return;
                         --running;
                         // The file lives in the downloader's temporary directory until the slot returns.
                         const QString target = outDir.filePath(QFileInfo(filename).fileName());
                         bytes += QFileInfo(filename).size();
                         if (code != Brenvik::Util::FinishCode::FileAvailable || !QFile::rename(filename, target)) {
                             ++failures;
                             std::fprintf(stderr, "failed: %s (finish code %d)\n",
                                          qPrintable(url.toString(QUrl::RemovePassword)), code);
                         }
                         // Without a cache the ended task keeps its downloader, and with it a
                         // connection, until the host lets it go, as brenvik-fetch does.
                         QMetaObject::invokeMethod(
                             &app, [&manager, url] { manager.Cancel(url); }, Qt::QueuedConnection);
                         if (pending.empty())
                             app.quit();
                         else // not from inside the manager's own report
                             QMetaObject::invokeMethod(&app, startMore, Qt::QueuedConnection);
                     });
    // A download that never ends must not hang the benchmark run.
    QTimer::singleShot(10 * 60 * 1000, &app, [&] { app.quit(); });
    const double cpuAtStart = ThreadCpuMs();
    const long long eventsAtStart = app.mainThreadEvents;
    startMore();
    if (!pending.empty())
        app.exec();
    if (stats) {
        const double cpuMs = ThreadCpuMs() - cpuAtStart;
        const long long events = app.mainThreadEvents - eventsAtStart;
        const double mib = static_cast<double>(bytes) / (1 << 20);
        std::fprintf(stderr, "stats: main-thread-cpu-ms %.1f events %lld mib %.2f cpu-ms-per-mib %.3f events-per-mib %.1f\n",
                     cpuMs, events, mib, mib > 0 ? cpuMs / mib : 0.0, mib > 0 ? static_cast<double>(events) / mib : 0.0);
    }
    if (!pending.empty())
        std::fprintf(stderr, "%zu download(s) never ended\n", pending.size());
    return failures == 0 && pending.empty() ? 0 : 1;
}
