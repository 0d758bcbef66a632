#pragma once

#include "DownloadManager/ProxySettings.h"

#include <QStringList>

#include <optional>

namespace Brenvik::Util {

// The sizes of what the downloads of one TransferEnvironment share, and the proxy they go
// through. Plain values; the defaults suit a desktop application with up to a few hundred
// downloads at once.
struct TransferSettings {
    // The default below, for code that needs it at compile time (the proxy makes the struct no
    // literal type).
    static constexpr int kDefaultIdleNetworkManagers = 4;

    // Downloads that one network access manager serves at once. Qt opens up to six connections
    // per host and manager, so six lets every download start at once on a connection of its own;
    // each manager costs Qt one HTTP thread. 1: every download a manager of its own.
    int downloadsPerNetworkManager = 6;
    // Threads that the file writers share. Writes go to the page cache and take microseconds;
    // four keep up with a loopback network. 1: one writer thread for every download.
    int writerThreads = 4;
    // Network managers kept, with their keep-alive connections, once no download uses them, so
    // that later downloads from the same hosts need no new connection or thread. Each costs an
    // idle thread and up to six idle sockets per host. 0: none kept beyond the linger.
    int idleNetworkManagers = kDefaultIdleNetworkManagers;
    // How long the idle managers beyond those wait for a download before they go. A batch whose
    // downloads end in bursts then starts its next wave on the managers (and connections) the last
    // one left, and a host that ran hundreds at once is back to the few above a moment later.
    // 0: they go at once.
    int idleNetworkManagerLingerMs = 2000;
    // Threads that run the downloads' requests and replies, so that a reply's bytes never pass
    // through the manager's thread and Qt's per-request costs spread over cores. The manager's
    // thread then sees progress (at most ten reports a second per download) and the finish. Each
    // thread has network managers and writer threads of its own: downloadsPerNetworkManager
    // applies to each thread's managers; idleNetworkManagers and writerThreads are divided among
    // the threads (one writer thread each at least). A download runs on the thread its server
    // (scheme, host, port) maps to, so that one server's downloads reuse that thread's
    // connections, unless that thread already runs downloadsPerNetworkManager more downloads than
    // the least busy one, which then takes it. Two halve the manager's thread's work per small
    // file and keep connection reuse; 0: everything on the manager's thread.
    int transferThreads = 2;
    // The proxy every request of these downloads goes through (every network manager they use
    // gets it). Unset: the environment's http_proxy, https_proxy, all_proxy and no_proxy, read when
    // the environment is made (ProxySettings::FromEnvironment), and where they name no proxy for a
    // request's scheme and no_proxy does not list its host, Qt's application proxy
    // (QNetworkProxy::setApplicationProxy).
    // ProxySettings() or Explicit(QNetworkProxy::NoProxy): every request direct.
    std::optional<ProxySettings> proxy;
    // PEM files of certificate authorities trusted beside the system's, by the curl transport
    // (Transport::Curl): the system's store is then looked up by hash as a certificate needs it,
    // not read whole before the first request. Qt's transport trusts what
    // QSslConfiguration::defaultConfiguration() does; where a host set its authorities, the
    // curl transport trusts those (and these) instead of the system's.
    QStringList extraCaCertificates;
};

} // namespace Brenvik::Util
