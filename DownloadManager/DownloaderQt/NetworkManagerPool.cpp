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

NetworkManagerPool::NetworkManagerPool(int maxLeases, int idleKept)
    : m_maxLeases(std::max(1, maxLeases)), m_idleKept(std::max(0, idleKept))
{}

// Every lease holds the pool, so only idle managers are left; they go with their connections.
NetworkManagerPool::~NetworkManagerPool() = default;

std::shared_ptr<QNetworkAccessManager> NetworkManagerPool::Lease()
{
    // A partly leased manager first, so that idle ones stay idle for a later wave.
    const auto hasRoom = [this](const std::unique_ptr<Entry>& e) { return !e->retired && e->leases < m_maxLeases; };
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const std::unique_ptr<Entry>& e) { return hasRoom(e) && e->leases > 0; });
    if (it == m_entries.end())
        it = std::find_if(m_entries.begin(), m_entries.end(), hasRoom);
    if (it == m_entries.end()) {
        auto entry = std::make_unique<Entry>();
        entry->manager = std::make_unique<QNetworkAccessManager>(nullptr);
        if (m_maxLeases > 1 || m_idleKept > 0)
            entry->manager->setCookieJar(new NoCookieJar); // the manager owns it
        m_entries.push_back(std::move(entry));
        ++m_created;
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
    // This one counts among the idle now, so keeping it must leave the count within the bound.
    if (!entry->retired && IdleCount() <= m_idleKept)
        return;
    m_entries.erase(std::find_if(m_entries.begin(), m_entries.end(),
                                 [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; }));
}

int NetworkManagerPool::IdleCount() const
{
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                          [](const std::unique_ptr<Entry>& e) { return e->leases == 0; }));
}

} // namespace Brenvik::Util
