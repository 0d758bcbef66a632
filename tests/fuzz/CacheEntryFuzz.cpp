// The record of a cache entry, as another process or a damaged disk may have left it: served only
// when it names a file of the entry with its size, and never with a time that is not one.
#include "tests/fuzz/FuzzCheck.h"
#include "DownloadManager/OnDiskFileCache.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <glog/logging.h>

#include <memory>

using Brenvik::Core::AbstractFileCache;
using Brenvik::Util::OnDiskFileCache;

namespace {

std::unique_ptr<OnDiskFileCache> g_cache;
std::string g_key;
QString g_entry;

bool Write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FLAGS_minloglevel = 2; // a damaged entry is the common case here, and says so at each run
    const QString root =
        QDir::tempPath() + QStringLiteral("/brenvik-fuzz-cache-%1").arg(QCoreApplication::applicationPid());
    QDir(root).removeRecursively();
    g_cache = std::make_unique<OnDiskFileCache>(root);
    QString error;
    if (!g_cache->Open(&error))
        std::abort();
    g_key = AbstractFileCache::MakeCacheKey("http://127.0.0.1/file.bin");
    const QString keyDir = root + QLatin1Char('/') + QString::fromStdString(g_key);
    // What the seeds name: a version with a file of 7 bytes.
    if (!QDir().mkpath(keyDir + QStringLiteral("/v-aaaaaa")) ||
        !Write(keyDir + QStringLiteral("/v-aaaaaa/file.bin"), "7 bytes"))
        std::abort();
    g_entry = keyDir + QStringLiteral("/entry.json");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray record(reinterpret_cast<const char*>(data), int(size));
    if (!Write(g_entry, record))
        std::abort();
    const AbstractFileCache::Entry entry = g_cache->Get(g_key);
    if (entry.lock) {
        const QString text = QString::fromUtf8(record);
        FUZZ_CHECK(entry.mtime > 0, text);
        FUZZ_CHECK(QFile(QString::fromStdString(entry.path.utf8string())).size() == 7, text);
    }
    return 0;
}
