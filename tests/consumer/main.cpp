// Uses the installed headers and library the way a host does; exits non-zero on the first surprise.
#include "DownloadManager/DownloadManager.h"
#include "DownloadManager/ExpectedDigest.h"
#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "DownloadManager/ISharedRateLimitUser.h"
#include "DownloadManager/OnDiskFileCache.h"
#include "host/AbstractFileCache.h"
#include "host/TemporaryDir.h"
#include "host/ioPath.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

// Builds a download manager from two stub services, then puts the library's public types through a
// series of checks, each of which ends the program through Fail on a mismatch. The manager starts
// with a cache that holds nothing. It is given the on-disk cache at the end, once a file has been
// stored there and its entry read back.
class CustomizationManager : public Brenvik::App::ICustomizationManager {
public:
    std::pair<std::string, std::string> GetUserAgent() const override { return {"", "consumer/1"}; }
};

class ConnectionChecker : public Brenvik::App::IInternetConnectionChecker {
public:
    bool IsConnected() const override { return true; }
    std::chrono::milliseconds GetCheckInterval() const override { return std::chrono::seconds(10); }
};

// Deriving from the library's abstract cache needs its vtable and typeinfo to be exported.
class EmptyCache : public Brenvik::Core::AbstractFileCache {
public:
    Entry Get(const std::string&) override { return {}; }
    bool Put(const std::string&, const Brenvik::ioPath&, std::time_t) override { return false; }
};

// A host's wrapper of a library downloader hands the manager's limiter on without knowing its type:
// this must build on the installed headers alone.
class LimitForwarder : public Brenvik::Util::ISharedRateLimitUser {
public:
    // Moving the pointer into kept shares ownership, so the limiter lives at least as long as this
    // object holds it.
    void ShareRateLimiter(std::shared_ptr<Brenvik::Util::RateLimiter> shared) override { kept = std::move(shared); }
    std::shared_ptr<Brenvik::Util::RateLimiter> kept;
};

int Fail(const char* what)
{
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Declared before the manager, so it is destroyed after it; it is also the context object of
    // the connection below.
    QCoreApplication app(argc, argv);

    Brenvik::Util::DownloadManager manager(std::make_shared<ConnectionChecker>(),
                                           std::make_shared<CustomizationManager>());
    manager.SetCache(std::make_shared<EmptyCache>());
    if (manager.IsBusy())
        return Fail("a new manager reports itself busy");
    // A signal that Qt cannot find in the class's meta-object gives a Connection that converts to
    // false.
    const bool connected = QObject::connect(&manager, &Brenvik::Util::DownloadManager::DownloadComplete, &app,
                                            [](int, const QUrl&, const QString&) {});
    if (!connected)
        return Fail("DownloadComplete cannot be connected");

    // The bracket of the IPv6 host is never closed, so QUrl cannot parse this; the result must
    // have no date and a size of 0.
    const Brenvik::Util::UrlRemoteMetadata metadata = Brenvik::Util::GetUrlRemoteMetadata("http://[::1", 2000, 0);
    if (metadata.lastModified.isValid() || metadata.size != 0)
        return Fail("an unparsable URL gave metadata");

    // Upper-case input must come back in lower case, both the algorithm name and the hex digits.
    const auto digest = Brenvik::Util::ExpectedDigest::Parse("MD5=D41D8CD98F00B204E9800998ECF8427E");
    if (!digest || digest->Text() != "md5=d41d8cd98f00b204e9800998ecf8427e")
        return Fail("ExpectedDigest");

    if (Brenvik::Core::AbstractFileCache::MakeCacheKey("a") == Brenvik::Core::AbstractFileCache::MakeCacheKey("b"))
        return Fail("different texts gave the same cache key");
    if (Brenvik::ioPath("/x/y.txt").filename().utf8string() != "y.txt")
        return Fail("ioPath::filename");
    if (!Brenvik::Util::TemporaryDir().isValid())
        return Fail("TemporaryDir");

    // The library's own cache, stored into and read back through the installed header.
    QTemporaryDir cacheRoot;
    auto cache = std::make_shared<Brenvik::Util::OnDiskFileCache>(cacheRoot.path() + "/cache");
    QString error;
    // The directory is tested first: had its creation failed, its path would be empty and Open
    // would be tried on "/cache".
    if (!cacheRoot.isValid() || !cache->Open(&error))
        return Fail("OnDiskFileCache::Open");
    QFile arrived(cacheRoot.path() + "/a.txt");
    if (!arrived.open(QIODevice::WriteOnly) || arrived.write("cached") != 6)
        return Fail("writing a file to cache");
    // Closing flushes QFile's buffer; until then the 6 bytes may not be on disk for Put to find.
    arrived.close();
    const std::string key = Brenvik::Core::AbstractFileCache::MakeCacheKey("http://127.0.0.1/a.txt");
    // Put runs first, and Get only if it succeeds. The time differs from that of the file just
    // written, so getting it back shows that the cache kept the one it was given.
    if (!cache->Put(key, Brenvik::ioPath(arrived.fileName().toStdString()), 1700000000) ||
        cache->Get(key).mtime != 1700000000)
        return Fail("OnDiskFileCache did not keep the file");
    manager.SetCache(cache);

    std::puts("consumer: ok");
    return 0;
}
