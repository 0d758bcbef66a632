// The manager with the library's own downloader against the loopback server and a real file cache.
#include "DownloadManager/CreateDefaultDownloader.h"
#include "DownloadManager/DownloadManager.h"

#include "host/TemporaryDir.h"
#include "tests/support/FakeConnectionChecker.h"
#include "tests/support/FakeFileCache.h"
#include "tests/support/FixedCustomizationManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHttpServer.h"
#include "tests/support/TrackedDownloader.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QObject>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using Brenvik::Core::AbstractFileCache;
using Brenvik::Test::FakeFileCache;
using Brenvik::Test::HttpRequest;
using Brenvik::Test::HttpResponse;
using Brenvik::Test::TestHttpServer;
using Brenvik::Test::TrackedDownloader;
using Brenvik::Test::WaitFor;
using Brenvik::Util::DownloadManager;
using Brenvik::Util::IDownloader;
using Brenvik::Util::IDownloadObserver;

constexpr char kLastModified[] = "Wed, 21 Oct 2015 07:28:00 GMT";
constexpr std::time_t kLastModifiedTime = 1445412480;

struct Completion {
    int code;
    QUrl url;
    QString filename;
};

struct Start {
    QString cachedFile;
    std::time_t cachedTime;
};

class DownloadManagerEndToEndTest : public testing::Test {
protected:
    DownloadManagerEndToEndTest()
    {
        manager.SetCustomCreateDownloader(
            [this](IDownloadObserver* observer, const std::shared_ptr<Brenvik::App::IInternetConnectionChecker>& c) {
                tracks.push_back(std::make_shared<Brenvik::Test::DownloaderTrack>());
                return std::make_unique<TrackedDownloader>(Brenvik::Util::CreateDefaultDownloader(observer, c),
                                                           tracks.back());
            });
        QObject::connect(&manager, &DownloadManager::DownloadComplete,
                         [this](int code, const QUrl& url, const QString& file) {
                             completions.push_back({code, url, file});
                         });
        QObject::connect(&manager, &DownloadManager::StartDownloading,
                         [this](const QUrl&, const QString&, const QString& file, std::time_t time) {
                             starts.push_back({file, time});
                         });
    }

    // Waits for the next DownloadComplete; false when none came.
    bool WaitForCompletion(std::size_t count)
    {
        return WaitFor([&] { return completions.size() >= count; });
    }

    static QByteArray Read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    TestHttpServer server;
    Brenvik::Util::TemporaryDir cacheRoot;
    std::shared_ptr<FakeFileCache> cache = std::make_shared<FakeFileCache>(cacheRoot.path() + "/cache");
    std::vector<std::shared_ptr<Brenvik::Test::DownloaderTrack>> tracks; // one per downloader the factory made
    std::vector<Completion> completions;
    std::vector<Start> starts;
    DownloadManager manager{std::make_shared<Brenvik::Test::FakeConnectionChecker>(),
                            std::make_shared<Brenvik::Test::FixedCustomizationManager>("EndToEnd/1.0")}; // goes first
};

TEST_F(DownloadManagerEndToEndTest, CachesTheFirstDownloadAndServesTheSecondFrom304)
{
    const std::string body = "the body of the file\n";
    server.On("/files/data.bin", [&](const HttpRequest& request) {
        if (request.Header("If-Modified-Since") == kLastModified)
            return HttpResponse::Status(304);
        return HttpResponse::Ok(body, {{"Last-Modified", kLastModified}});
    });
    manager.SetCache(cache);
    const QUrl url(server.Url("/files/data.bin"));
    const std::string key = AbstractFileCache::MakeCacheKey(url.toString().toStdString());
    const QString stored = cacheRoot.path() + "/cache/" + QString::fromStdString(key) + "/data.bin";

    manager.Download(url);
    ASSERT_TRUE(WaitForCompletion(1)) << "the first download never completed";
    EXPECT_EQ(completions[0].code, 0);
    EXPECT_EQ(completions[0].url, url);
    EXPECT_EQ(completions[0].filename, stored) << "the host must be told the cache's path";
    EXPECT_EQ(Read(stored).toStdString(), body);
    EXPECT_EQ(cache->StoredCount(), 1);
    EXPECT_EQ(cache->Get(key).mtime, kLastModifiedTime);
    EXPECT_FALSE(manager.IsBusy());
    ASSERT_TRUE(WaitFor([&] { return tracks[0]->destroyed.load(); })) << "the finished downloader was never destroyed";

    manager.Download(url);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].cachedFile, stored);
    EXPECT_EQ(starts[1].cachedTime, kLastModifiedTime);
    EXPECT_TRUE(manager.IsBusy()) << "the running task holds the entry's lock";
    ASSERT_TRUE(WaitForCompletion(2)) << "the second download never completed";
    const std::vector<HttpRequest> requests = server.Requests("/files/data.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("If-Modified-Since"), kLastModified);
    EXPECT_EQ(requests[1].Header("User-Agent"), "EndToEnd/1.0");
    EXPECT_EQ(completions[1].code, 0);
    EXPECT_EQ(completions[1].filename, stored) << "a 304 reports the cached copy";
    EXPECT_EQ(Read(stored).toStdString(), body);
    EXPECT_EQ(cache->PutCount(), 1) << "a 304 stores nothing";
    EXPECT_FALSE(manager.IsBusy());
    ASSERT_TRUE(WaitFor([&] { return tracks[1]->destroyed.load(); }));
}

TEST_F(DownloadManagerEndToEndTest, NotFoundIsANetworkFailure)
{
    manager.SetCache(cache);
    const QUrl url(server.Url("/missing.txt"));
    manager.Download(url);
    ASSERT_TRUE(WaitForCompletion(1));
    EXPECT_EQ(completions[0].code, 2);
    EXPECT_EQ(completions[0].url, url);
    EXPECT_EQ(cache->PutCount(), 0);
    // With a cache, the failed task ends and its downloader goes.
    ASSERT_TRUE(WaitFor([&] { return tracks[0]->destroyed.load(); }));
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(DownloadManagerEndToEndTest, CancelMidBodyReportsCancelledAndDisposesOfTheDownloader)
{
    // Part of the body, then silence until the cancel, however slowly the test runs.
    HttpResponse slow = HttpResponse::Ok(std::string(256 * 1024, 'x'));
    slow.end = HttpResponse::End::Stall;
    slow.endAfterBytes = 64 * 1024;
    server.On("/slow.bin", slow);
    const QUrl url(server.Url("/slow.bin"));
    Brenvik::Test::LogCapture logs;

    manager.Download(url);
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return tracks[0]->inner->GetDownloadedSize() == 64 * 1024; }))
        << "no part of the body arrived";
    ASSERT_TRUE(completions.empty()) << "finished before it could be cancelled";
    manager.Cancel(url);
    ASSERT_EQ(completions.size(), 1u) << "the cancellation is reported from inside Cancel";
    EXPECT_EQ(completions[0].code, 1);
    EXPECT_TRUE(logs.Contains(google::GLOG_INFO, "Download canceled"));
    EXPECT_FALSE(tracks[0]->destroyed) << "destroyed inside Cancel";
    ASSERT_TRUE(WaitFor([&] { return tracks[0]->destroyed.load(); })) << "the cancelled downloader was never destroyed";
    Brenvik::Test::DrainEvents();
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(DownloadManagerEndToEndTest, EmptyFactoryBringsTheDefaultDownloaderBack)
{
    server.On("/plain.txt", HttpResponse::Ok("plain"));
    manager.SetCustomCreateDownloader({});
    manager.Download(QUrl(server.Url("/plain.txt")));
    ASSERT_TRUE(WaitForCompletion(1));
    EXPECT_TRUE(tracks.empty()) << "the custom factory was still used";
    EXPECT_EQ(completions[0].code, 0);
    EXPECT_EQ(Read(completions[0].filename), QByteArray("plain"));
}

} // namespace
