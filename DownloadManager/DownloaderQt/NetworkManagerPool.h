#pragma once

#include <QObject>

#include <memory>
#include <vector>

class QNetworkAccessManager;

namespace Brenvik::Util {

// The network access managers that the downloaders of one thread share. Each manager serves at
// most kMaxLeases downloaders at a time, Qt's limit of connections per host, so that every download
// still gets a connection of its own at once; the pool adds a manager when all are full and drops
// one when its last downloader lets go. A manager costs Qt an HTTP thread, so threads grow with
// downloads / kMaxLeases instead of with downloads.
//
// What the downloads of one manager share, and why no host can tell: idle keep-alive connections,
// which Qt keys by scheme, host, port and proxy, so a connection only ever carries requests to the
// server it was opened to, from this process, with the same user agent and TLS setup. Cookies are
// not shared: the managers keep none (each would reach every later download of the same host).
// Credentials are not shared: Qt caches a URL's user info per manager and offers it to later
// challenges of that host, so a download whose URL carries user info takes a manager of its own,
// and a manager that followed a redirection to such a URL is leased no more.
//
// Owned through shared pointers by the downloaders that lease from it; ForThread keeps only a weak
// reference, so the pool goes with its last lease. Used on its thread only; no lock.
class NetworkManagerPool : public std::enable_shared_from_this<NetworkManagerPool> {
public:
    static constexpr int kMaxLeases = 6;

    // The calling thread's pool, made when it has none alive.
    static std::shared_ptr<NetworkManagerPool> ForThread();

    // A manager with room for one more download. Releasing the pointer returns the place; the last
    // release deletes the manager, so every reply of it must be gone by then.
    std::shared_ptr<QNetworkAccessManager> Lease();

    // Leases no more of `manager` (one of this pool's): Qt keeps the credentials of a followed
    // redirection's user info per manager and answers later challenges of that host with them.
    // Downloads that share it already keep it until they let go.
    void Retire(const QNetworkAccessManager& manager);

    // Managers alive and their downloads, for tests and diagnostics.
    int ManagerCount() const { return static_cast<int>(m_entries.size()); }

private:
    struct Entry {
        std::unique_ptr<QNetworkAccessManager> manager;
        int leases = 0;
        bool retired = false;
    };
    void Release(Entry* entry);

    std::vector<std::unique_ptr<Entry>> m_entries; // used on the pool's thread only
};

} // namespace Brenvik::Util
