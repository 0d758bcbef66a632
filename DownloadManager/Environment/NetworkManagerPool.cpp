#include "DownloadManager/Environment/NetworkManagerPool.h"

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

NetworkManagerPool::NetworkManagerPool(int maxLeases, int idleKept, int lingerMs, std::optional<ProxySettings> proxy)
    : m_maxLeases(std::max(1, maxLeases)), m_idleKept(std::max(0, idleKept)),
      m_linger(std::chrono::milliseconds(std::max(0, lingerMs))), m_proxy(std::move(proxy))
{
    m_trimTimer.setSingleShot(true);
    QObject::connect(&m_trimTimer, &QTimer::timeout, [this] { Trim(); });
}

// Every lease holds the pool, so only idle managers are left; they go with their connections.
NetworkManagerPool::~NetworkManagerPool() = default;

std::shared_ptr<QNetworkAccessManager> NetworkManagerPool::Lease()
{
    // A partly leased manager first, so that idle ones stay idle for a later wave.
    const auto hasRoom = [this](const std::unique_ptr<Entry>& e) { return !e->retired && e->leases < m_maxLeases; };
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const std::unique_ptr<Entry>& e) { return hasRoom(e) && e->leases > 0; });
    if (it == m_entries.end()) {
        // The idle one used last: its connections are the least likely to have been closed.
        for (auto idle = m_entries.begin(); idle != m_entries.end(); ++idle) {
            if (hasRoom(*idle) && (it == m_entries.end() || (*idle)->idleOrder > (*it)->idleOrder))
                it = idle;
        }
    }
    if (it == m_entries.end()) {
        auto entry = std::make_unique<Entry>();
        entry->manager = std::make_unique<QNetworkAccessManager>(nullptr);
        m_proxy.ApplyTo(*entry->manager);
        if (m_maxLeases > 1 || m_idleKept > 0 || m_linger.count() > 0)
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

std::shared_ptr<QNetworkAccessManager> NetworkManagerPool::MakeUnshared() const
{
    auto manager = std::make_shared<QNetworkAccessManager>(nullptr);
    m_proxy.ApplyTo(*manager);
    return manager;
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
    if (entry->retired) {
        Drop(entry);
        return;
    }
    entry->idleSince = Clock::now();
    entry->idleOrder = ++m_idleClock;
    Trim();
}

void NetworkManagerPool::Trim()
{
    // The idle ones beyond the bound go once they have waited their linger, those idle longest first.
    const Clock::time_point now = Clock::now();
    const auto byAge = [](const std::unique_ptr<Entry>& a, const std::unique_ptr<Entry>& b) {
        return (a->leases > 0 ? ~0ull : a->idleOrder) < (b->leases > 0 ? ~0ull : b->idleOrder);
    };
    while (IdleCount() > m_idleKept) {
        Entry* oldest = std::min_element(m_entries.begin(), m_entries.end(), byAge)->get();
        const Clock::time_point expiry = oldest->idleSince + m_linger;
        if (expiry > now) {
            if (!m_trimTimer.isActive())
                m_trimTimer.start(static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(expiry - now).count()));
            return;
        }
        Drop(oldest);
    }
}

void NetworkManagerPool::Drop(Entry* entry)
{
    m_entries.erase(std::find_if(m_entries.begin(), m_entries.end(),
                                 [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; }));
}

int NetworkManagerPool::IdleCount() const
{
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(),
                                          [](const std::unique_ptr<Entry>& e) { return e->leases == 0; }));
}

} // namespace Brenvik::Util
