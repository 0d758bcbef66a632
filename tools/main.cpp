// brenvik-fetch: downloads URLs through the library's download manager, as a host application
// would, with an on-disk cache, progress lines, JSON results and a clean Ctrl-C.
#include "tools/options/CommandLine.h"
#include "tools/run/DescriptorBudget.h"
#include "DownloadManager/OnDiskFileCache.h"
#include "tools/placement/FilePlacement.h"
#include "tools/placement/InputFile.h"
#include "tools/run/HeadQuery.h"
#include "tools/placement/OutputDirectory.h"
#include "tools/cache/PartialStore.h"
#include "tools/cache/PinningCache.h"
#include "tools/terminal/Reporter.h"
#include "tools/run/RunController.h"
#include "tools/placement/RunTemporaryDir.h"
#include "tools/run/SignalWatcher.h"
#include "tools/run/ThreadBudget.h"
#include "tools/terminal/StderrLogSink.h"
#include "tools/terminal/TextWidth.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QSslConfiguration>
#include <QStringList>
#include <QTimer>

#include <glog/logging.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace Brenvik::Fetch;
using Brenvik::Util::OnDiskFileCache;

namespace {

int UsageError(const QString& problem)
{
    // Paths and arguments are quoted in it: one line, no escape sequence.
    std::fprintf(stderr, "brenvik-fetch: %s\nTry 'brenvik-fetch --help' for more information.\n",
                 TextWidth::Printable(problem).toLocal8Bit().constData());
    return 2;
}

// -u without a password, as curl asks for it: on the terminal, not echoed. False without one.
bool AskPassword(const QString& user, QString* password)
{
    if (::isatty(STDIN_FILENO) != 1)
        return false;
    std::fprintf(stderr, "Enter the password for user '%s': ", user.toLocal8Bit().constData());
    std::fflush(stderr);
    termios saved{};
    const bool canHide = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (canHide) {
        termios hidden = saved;
        hidden.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    }
    char buffer[1024];
    const bool read = std::fgets(buffer, sizeof buffer, stdin) != nullptr;
    if (canHide)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
    if (!read)
        return false;
    *password = QString::fromLocal8Bit(buffer).remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
    ::memset(buffer, 0, sizeof buffer);
    return true;
}

// Adds the CAs of --ca-certificate, SSL_CERT_FILE and SSL_CERT_DIR (a colon-separated list of
// directories, every PEM file in them) to the system's, before the first request reads the
// default configuration. Qt reads neither variable itself.
// Many systems point both variables at the system's own store, which Qt trusts already; reading
// it again would cost every run a third of a second of certificate parsing.
bool IsSystemStore(const QString& path)
{
    static const QStringList kSystemStores = {
        QStringLiteral("/etc/ssl/certs"),        QStringLiteral("/etc/ssl/certs/ca-certificates.crt"),
        QStringLiteral("/etc/ssl/cert.pem"),     QStringLiteral("/etc/pki/tls/certs/ca-bundle.crt"),
        QStringLiteral("/etc/pki/tls/cert.pem"), QStringLiteral("/usr/lib/ssl/certs"),
        QStringLiteral("/usr/lib/ssl/cert.pem")};
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (const QString& store : kSystemStores) {
        if (!canonical.isEmpty() && canonical == QFileInfo(store).canonicalFilePath())
            return true;
    }
    return false;
}

// The PEM certificates of `path`; none when it is not a readable regular file of a bounded size.
QList<QSslCertificate> CertificatesIn(const QString& path)
{
    QByteArray pem;
    QString why;
    if (!InputFile::Read(path, InputFile::kMaxCertificateBytes, &pem, &why)) {
        LOG(WARNING) << "Cannot read the CA certificates in " << path.toStdString() << ": " << why.toStdString();
        return {};
    }
    return QSslCertificate::fromData(pem, QSsl::Pem);
}

void TrustExtraCertificates(const FetchOptions& options)
{
    QList<QSslCertificate> extra;
    for (const QString& file : options.caCertificates)
        extra += CertificatesIn(file);
    const QString certFile = qEnvironmentVariable("SSL_CERT_FILE");
    if (!certFile.isEmpty() && !IsSystemStore(certFile))
        extra += CertificatesIn(certFile);
    for (const QString& dir : qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (IsSystemStore(dir))
            continue;
        for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Readable))
            extra += CertificatesIn(QDir(dir).filePath(name));
    }
    if (extra.isEmpty())
        return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Setting any list turns off Qt's loading of the system's roots on demand: take them along.
    QList<QSslCertificate> trusted = QSslConfiguration::systemCaCertificates();
    trusted += configuration.caCertificates();
    trusted += extra;
    configuration.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

// Each running download holds a few descriptors, and the usual soft limit of 1024 is meant to be
// raised by a program that needs more. Before anything opens one.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    // Failing leaves the limit as it was.
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// More downloads at once than the open-file limit holds would end in an abort, not an error.
// Threads past the user's process limit cannot start, and a download whose thread did not start
// would only stall. `limit` and `unit` word the notice ("the open-file limit", "downloads").
FetchOptions FitTo(const FetchOptions& options, const DownloadBudget& budget, const QString& limit,
                   const QString& unit, Reporter& reporter)
{
    const int most = budget.MaxDownloads();
    if (most == 0 || options.parallel <= most)
        return options;
    FetchOptions fitted = options;
    fitted.parallel = most;
    // Fewer URLs than fit run as they would have: nothing to tell.
    if (options.urls.size() <= static_cast<std::size_t>(most))
        return fitted;
    reporter.Notice(QStringLiteral("--parallel %1 lowered to %2: %3 of %4 allows no more %5 at once")
                        .arg(options.parallel)
                        .arg(most)
                        .arg(limit)
                        .arg(budget.SoftLimit())
                        .arg(unit));
    return fitted;
}

int RunHead(const FetchOptions& options, SignalWatcher& signalWatcher)
{
    bool interrupted = false;
    QObject::connect(&signalWatcher, &SignalWatcher::Interrupted, [&interrupted] { interrupted = true; });
    Reporter reporter(options.quiet, options.json, false);
    return HeadQuery::Run(options, reporter, [&interrupted] { return interrupted; });
}

// False only when the cache asked for with --cache-dir is unusable. The default cache is a
// convenience: without it every download is simply complete.
bool OpenCache(const FetchOptions& options, std::shared_ptr<OnDiskFileCache>* cache, QString* error)
{
    cache->reset();
    if (!options.useCache)
        return true;
    auto opened = std::make_shared<OnDiskFileCache>(options.cacheDir);
    if (opened->Open(error)) {
        *cache = std::move(opened);
        return true;
    }
    if (options.cacheDirExplicit)
        return false;
    LOG(WARNING) << error->toStdString() << "; downloading without a cache";
    return true;
}

// What -O names when it exists and is not a regular file: a character device or a FIFO is written
// into in place (as with -O -); anything else is refused with `error`, never renamed over.
QString StreamTarget(const FetchOptions& options, QString* error)
{
    if (options.outputName.isEmpty() || options.toStdout)
        return {};
    const QString path = QDir(options.outputDir).filePath(options.outputName);
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode))
        return {};
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))
        return path;
    const QString kind = S_ISBLK(info.st_mode)    ? QStringLiteral("a block device")
                         : S_ISSOCK(info.st_mode) ? QStringLiteral("a socket")
                                                  : QStringLiteral("not a regular file");
    *error = QStringLiteral("--output '%1' is %2; brenvik-fetch writes only into a regular file, a character "
                            "device or a FIFO")
                 .arg(path, kind);
    return {};
}

int RunDownloads(const FetchOptions& options, SignalWatcher& signalWatcher)
{
    QString error;
    const QString stream = StreamTarget(options, &error);
    if (!error.isEmpty())
        return UsageError(error);
    // -c replaces the file it continues, once the rest has been added to a copy of it; -N the file
    // the server has a newer copy of.
    const OutputDirectory output(options.outputDir,
                                 options.overwrite || options.continueDownload || options.timestamping);
    // A stream needs nothing of its directory (such as /dev), which gets no probe and no partials.
    if (stream.isEmpty() && !output.Prepare(&error))
        return UsageError(error);
    std::shared_ptr<OnDiskFileCache> cache;
    if (!OpenCache(options, &cache, &error))
        return UsageError(error);

    // What runs killed before they could clean up left; a live run's directory is locked.
    RunTemporaryDir::SweepAbandoned(QDir::tempPath());
    // Declared before the controller, so that it goes after every downloader writing into it.
    RunTemporaryDir runDir(QDir::tempPath());

    Reporter reporter(options.quiet, options.json, ::isatty(STDERR_FILENO) == 1);
    // Taken once the cache and the run's directory hold their descriptors.
    const FetchOptions runOptions =
        FitTo(FitTo(options, DescriptorBudget::ForThisProcess(), QStringLiteral("the open-file limit"),
                    QStringLiteral("downloads"), reporter),
              ThreadBudget::ForThisProcess(), QStringLiteral("the process limit (ulimit -u)"), QStringLiteral("threads"),
              reporter);
    const auto pinning = cache ? std::make_shared<PinningCache>(cache) : nullptr;
    const FilePlacement placement(output, pinning,
                                  FilePlacement::Target{options.outputName, options.toStdout, stream});
    // Where a shared output directory cannot hold them safely, unfinished bytes wait in the
    // user's own cache directory.
    const PartialStore partials(options.outputDir,
                                QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    RunController::Timing timing;
    // The downloader's own stall limit retries; the run's would end the download at once.
    timing.stallTimeoutSeconds = 0;
    RunController controller(runOptions, timing, pinning, reporter, placement, {}, nullptr,
                             stream.isEmpty() ? &partials : nullptr, &runDir);
    QObject::connect(&signalWatcher, &SignalWatcher::Interrupted, &controller, &RunController::Interrupt);
    QObject::connect(&controller, &RunController::Finished, QCoreApplication::instance(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // From inside the loop, so that a quit asked for during Start is not lost.
    QTimer::singleShot(0, &controller, &RunController::Start);
    QCoreApplication::exec();
    return controller.ExitCode();
}

} // namespace

int main(int argc, char** argv)
{
    RaiseDescriptorLimit();
    QCoreApplication app(argc, argv);
    const QString version = QStringLiteral(BRENVIK_FETCH_VERSION);
    QCoreApplication::setApplicationName(QStringLiteral("brenvik-fetch"));
    QCoreApplication::setApplicationVersion(version);

    const CommandLine::Result parsed = CommandLine::Parse(QCoreApplication::arguments(), version);
    switch (parsed.outcome) {
    case CommandLine::Outcome::Help:
    case CommandLine::Outcome::Version:
        std::fprintf(stdout, "%s\n", parsed.text.trimmed().toLocal8Bit().constData());
        return 0;
    case CommandLine::Outcome::UsageError: return UsageError(parsed.text);
    case CommandLine::Outcome::Run: break;
    }
    FetchOptions options = parsed.options;
    for (const QString& warning : parsed.warnings)
        std::fprintf(stderr, "brenvik-fetch: %s\n", TextWidth::Printable(warning).toLocal8Bit().constData());
    if (options.loginPasswordMissing) {
        // Not a terminal: the login goes with an empty password, as curl sends it.
        AskPassword(options.loginUser, &options.loginPassword);
        CommandLine::ApplyLogin(options);
    }
    // For --head; the downloads' network managers get the same settings from the run's environment.
    QNetworkProxyFactory::setApplicationProxyFactory(options.proxies.NewFactory());
    if (options.transport == Brenvik::Util::Transport::Curl) {
        // libcurl looks the system's store up by hash; only the extra files are read, and Qt's
        // store is left alone unless --head needs it.
        const QString certFile = qEnvironmentVariable("SSL_CERT_FILE");
        if (!certFile.isEmpty() && !IsSystemStore(certFile))
            options.caCertificates << certFile;
        for (const QString& dir : qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
            if (IsSystemStore(dir))
                continue;
            for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Readable))
                options.caCertificates << QDir(dir).filePath(name);
        }
        if (options.head)
            TrustExtraCertificates(options);
    } else {
        TrustExtraCertificates(options);
    }
    StderrLogSink::Install(argv[0], options.verbose);

    // Before any download starts a thread, so that the handlers are in place from the start.
    SignalWatcher signalWatcher;
    if (!signalWatcher.IsValid())
        LOG(WARNING) << "Cannot watch for Ctrl-C; it will stop the program without cleaning up";
    return options.head ? RunHead(options, signalWatcher) : RunDownloads(options, signalWatcher);
}
