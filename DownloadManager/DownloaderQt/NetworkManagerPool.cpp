#include "DownloadManager/DownloaderQt/NetworkManagerPool.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QThread>
#include <QUrl>

#include <algorithm>

namespace Brenvik::Util {

namespace {

// Neither keeps nor sends a cookie: a jar shared by every download of a host would hand one
// download's session to the next.
class NoCookieJar : public QNetworkCookieJar {
public:
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

} // namespace

std::shared_ptr<NetworkManagerPool> NetworkManagerPool::ForThread()
{
    // A weak reference only: nothing of Qt is left for the thread's exit to destroy.
    thread_local std::weak_ptr<NetworkManagerPool> current;
    std::shared_ptr<NetworkManagerPool> pool = current.lock();
    if (!pool) {
        pool = std::make_shared<NetworkManagerPool>();
        current = pool;
    }
    return pool;
}

std::shared_ptr<QNetworkAccessManager> NetworkManagerPool::Lease()
{
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [](const std::unique_ptr<Entry>& e) { return !e->retired && e->leases < kMaxLeases; });
    if (it == m_entries.end()) {
        auto entry = std::make_unique<Entry>();
        entry->manager = std::make_unique<QNetworkAccessManager>(nullptr);
        entry->manager->setCookieJar(new NoCookieJar); // the manager owns it
        m_entries.push_back(std::move(entry));
        it = std::prev(m_entries.end());
    }
    Entry* entry = it->get();
    ++entry->leases;
    // The deleter keeps the pool alive as long as any of its managers is leased.
    return std::shared_ptr<QNetworkAccessManager>(
        entry->manager.get(), [pool = shared_from_this(), entry](QNetworkAccessManager*) { pool->Release(entry); });
}

void NetworkManagerPool::Retire(const QNetworkAccessManager& manager)
{
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        if (entry->manager.get() == &manager)
            entry->retired = true;
    }
}

void NetworkManagerPool::Release(Entry* entry)
{
    if (--entry->leases > 0)
        return;
    Q_ASSERT(entry->manager->thread() == QThread::currentThread());
    m_entries.erase(std::find_if(m_entries.begin(), m_entries.end(),
                                 [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; }));
}

} // namespace Brenvik::Util
