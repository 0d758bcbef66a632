#pragma once

#include "DownloadManager/Engine/ManagerProxy.h"

#include <QObject>
#include <QTimer>

#include <chrono>

#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace Brenvik::Util {

// The network access managers that the downloaders of one thread share. Each manager serves at
// most `maxLeases` downloaders at a time (by default six, Qt's limit of connections per host), so
// that every download still gets a connection of its own at once; the pool adds a manager when all
// are full. A manager whose last downloader lets go is kept, idle with its keep-alive connections,
// so that the next downloads reuse its connections and its thread: `idleKept` of them for as long
// as the pool lives, and those beyond for `lingerMs`, so that the next wave of a batch (whose ends
// come in bursts) finds the managers the last one left; the ones idle longest go first. Idle
// managers are thus bounded by `idleKept` plus the most managers in use within the last linger. A manager costs Qt an HTTP thread, so threads grow with downloads / maxLeases
// instead of with downloads.
//
// What the downloads of one manager share, and why no host can tell: idle keep-alive connections,
// which Qt keys by scheme, host, port and proxy, so a connection only ever carries requests to the
// server it was opened to, from this process, with the same user agent and TLS setup. Cookies are
// not shared: the managers keep none (each would reach every later download of the same host).
// Credentials are not shared: Qt caches a URL's user info per manager and offers it to later
// challenges of that host, so a download whose URL carries user info, or whose settings give a
// login, takes a manager of its own (MakeUnshared), and a manager that followed a redirection to
// such a URL is leased no more. Every manager it makes, shared or not, gets the pool's proxy.
//
// Owned through shared pointers by the downloaders that lease from it; ForThread keeps only a weak
// reference, so the pool goes with its last lease. Used on its thread only; no lock.
class NetworkManagerPool : public std::enable_shared_from_this<NetworkManagerPool> {
public:
    static constexpr int kMaxLeases = 6;
    static constexpr int kIdleKept = 4;
    static constexpr int kLingerMs = 2000;

    // Every manager it makes goes through `proxy` (unset: the environment's, see ManagerProxy).
    explicit NetworkManagerPool(int maxLeases = kMaxLeases, int idleKept = kIdleKept, int lingerMs = kLingerMs,
                                std::optional<ProxySettings> proxy = std::nullopt);
    ~NetworkManagerPool();
    NetworkManagerPool(const NetworkManagerPool&) = delete;
    NetworkManagerPool& operator=(const NetworkManagerPool&) = delete;

    // A manager with room for one more download, a partly leased or idle one before a new one.
    // Releasing the pointer returns the place; a manager that the last release does not keep idle
    // is deleted then, so every reply of the releasing downloader must be gone by then.
    std::shared_ptr<QNetworkAccessManager> Lease();

    // A manager for one downloader alone, set up as the pool's are (its proxy); leased from no pool
    // and deleted with its last pointer. For a download whose login must reach no other download.
    std::shared_ptr<QNetworkAccessManager> MakeUnshared() const;

    // Leases no more of `manager` (one of this pool's): Qt keeps the credentials of a followed
    // redirection's user info per manager and answers later challenges of that host with them.
    // Downloads that share it already keep it until they let go.
    void Retire(const QNetworkAccessManager& manager);

    // For tests and diagnostics: managers alive (leased or idle), and managers made so far.
    int ManagerCount() const { return static_cast<int>(m_entries.size()); }
    int CreatedCount() const { return m_created; }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::unique_ptr<QNetworkAccessManager> manager;
        int leases = 0;
        bool retired = false;
        Clock::time_point idleSince;      // when its last lease went
        unsigned long long idleOrder = 0; // m_idleClock then: orders the idle ones
    };
    void Release(Entry* entry);
    void Trim();
    void Drop(Entry* entry);
    int IdleCount() const;

    // Used on the pool's thread only.
    const int m_maxLeases;
    const int m_idleKept;
    const std::chrono::milliseconds m_linger;
    const ManagerProxy m_proxy;
    std::vector<std::unique_ptr<Entry>> m_entries;
    int m_created = 0;
    unsigned long long m_idleClock = 0;
    QTimer m_trimTimer; // lives on the pool's thread; drops the idle managers whose linger is over
};

} // namespace Brenvik::Util
