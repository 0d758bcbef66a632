// brenvik-fetch: downloads URLs through the library's download manager, as a host application
// would, with an on-disk cache, progress lines, JSON results and a clean Ctrl-C.
#include "tools/CommandLine.h"
#include "tools/FetchController.h"
#include "tools/FileCache.h"
#include "tools/HeadQuery.h"
#include "tools/OutputDirectory.h"
#include "tools/SignalWatcher.h"
#include "tools/StderrLogSink.h"

#include <QCoreApplication>
#include <QTimer>

#include <glog/logging.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace Brenvik::Fetch;

namespace {

int UsageError(const QString& problem)
{
    std::fprintf(stderr, "brenvik-fetch: %s\nTry 'brenvik-fetch --help' for more information.\n",
                 problem.toLocal8Bit().constData());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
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
    case CommandLine::Outcome::UsageError:
        return UsageError(parsed.text);
    case CommandLine::Outcome::Run:
        break;
    }
    const FetchOptions& options = parsed.options;
    StderrLogSink::Install(argv[0], options.verbose);

    // Before any download starts a thread, so that the handlers are in place from the start.
    SignalWatcher signalWatcher;
    if (!signalWatcher.IsValid())
        LOG(WARNING) << "Cannot watch for Ctrl-C; it will stop the program without cleaning up";

    if (options.head) {
        bool interrupted = false;
        QObject::connect(&signalWatcher, &SignalWatcher::Interrupted, [&interrupted] { interrupted = true; });
        return HeadQuery::Run(options, [&interrupted] { return interrupted; });
    }

    QString error;
    if (!OutputDirectory(options.outputDir, options.overwrite).Prepare(&error))
        return UsageError(error);

    std::shared_ptr<FileCache> cache;
    if (options.useCache) {
        cache = std::make_shared<FileCache>(options.cacheDir);
        if (!cache->Open(&error)) {
            if (options.cacheDirExplicit)
                return UsageError(error);
            // The default cache is a convenience: without it every download is simply complete.
            LOG(WARNING) << error.toStdString() << "; downloading without a cache";
            cache.reset();
        }
    }

    FetchController controller(options, cache, ::isatty(STDERR_FILENO) == 1);
    QObject::connect(&signalWatcher, &SignalWatcher::Interrupted, &controller, &FetchController::Interrupt);
    QObject::connect(&controller, &FetchController::Finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    // From inside the loop, so that a quit asked for during Start is not lost.
    QTimer::singleShot(0, &controller, &FetchController::Start);
    QCoreApplication::exec();
    return controller.ExitCode();
}
