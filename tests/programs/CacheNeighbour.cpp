// Another process on the same cache directory, started by OnDiskFileCacheTest: it takes an entry
// or stores a file, says so on stdout, and then waits for a line on stdin or stops dead (no
// destructor runs, so its lock files stay behind as a crash leaves them).
//
//   CacheNeighbour ROOT KEY hold|die-holding
//   CacheNeighbour ROOT KEY die-staged|pause-staged|die-committed FILE MTIME
#include "DownloadManager/OnDiskFileCache.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

using Brenvik::Util::OnDiskFileCache;

namespace {

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 100;
    OnDiskFileCache cache(args[1]);
    const std::string key = args[2].toStdString();
    const QString action = args[3];
    if (action == QLatin1String("hold") || action == QLatin1String("die-holding")) {
        const Brenvik::Core::AbstractFileCache::Entry entry = cache.Get(key);
        Say(entry.lock ? "held" : "absent");
        if (action == QLatin1String("die-holding"))
            std::_Exit(0);
        char line[16];
        (void)!std::fgets(line, sizeof line, stdin); // the test is done with the entry, or gone
        return 0;
    }
    if ((action == QLatin1String("die-staged") || action == QLatin1String("pause-staged") ||
         action == QLatin1String("die-committed")) &&
        args.size() == 6) {
        const OnDiskFileCache::Stage stopAt = action == QLatin1String("die-committed")
                                                  ? OnDiskFileCache::Stage::Committed
                                                  : OnDiskFileCache::Stage::Staged;
        const bool dies = action != QLatin1String("pause-staged");
        cache.SetStageHook([stopAt, dies](OnDiskFileCache::Stage stage) {
            if (stage == stopAt) {
                Say("stopped");
                if (dies)
                    std::_Exit(0);
                char line[16];
                (void)!std::fgets(line, sizeof line, stdin);
            }
        });
        const bool stored = cache.Put(key, Brenvik::ioPath(args[4].toStdString()), args[5].toLongLong());
        if (dies)
            Say("not stopped");
        return dies || !stored ? 1 : 0;
    }
    return 100;
}
