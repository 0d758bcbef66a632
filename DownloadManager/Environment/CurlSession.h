#pragma once

#include "DownloadManager/ProxySettings.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class QSocketNotifier;
class QUrl;
typedef void CURL;
typedef void CURLM;
typedef void CURLSH;

namespace Brenvik::Util {

// One libcurl multi handle driven by the Qt event loop of the thread that made it: its sockets
// through QSocketNotifiers, its timeout through one single-shot QTimer. The transfers added to it
// share its connections, and through a share handle its DNS cache and TLS sessions; never cookies.
// Lives on the thread that made it and is used there only (no lock); owned through shared pointers
// by a TransferThread (made and destroyed there) or by one downloader, and by the attempts using it.
class CurlSession : public QObject {
    Q_OBJECT

public:
    // `proxy` as NetworkManagerPool takes it (unset: the environment's, then Qt's application
    // proxy); `extraCaCertificates`: PEM files trusted beside the system's store, or beside the
    // authorities of Qt's default TLS configuration where the host set them.
    explicit CurlSession(std::optional<ProxySettings> proxy = std::nullopt, QStringList extraCaCertificates = {});
    ~CurlSession() override;
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    // Gives `easy` the session's share handle, the proxy for `url` and the trust store.
    void Configure(CURL* easy, const QUrl& url) const;
    // Starts `easy`; `done` gets its CURLcode once it ends, outside every libcurl callback, unless
    // Release came first. Inside a callback the start waits until libcurl has returned.
    void Add(CURL* easy, std::function<void(int code)> done);
    // Ends `easy` (nothing more reaches its `done`) and cleans it up, with `keep`, what its
    // callbacks point at, once no libcurl call runs any more (at once outside a callback).
    void Release(CURL* easy, std::shared_ptr<void> keep);
    // curl_easy_pause(CURLPAUSE_CONT): libcurl may hand the held bytes over inside it.
    void Resume(CURL* easy);

    // Transfers added and not yet ended or released; for tests.
    int Running() const { return static_cast<int>(m_done.size()); }

private:
    struct Socket;
    static int OnSocket(CURL* easy, int fd, int what, void* self, void* socket);
    static int OnTimer(CURLM* multi, long timeoutMs, void* self);
    void Act(int fd, int flags);
    // What waited for libcurl to return, then the ended transfers.
    void AfterAction();
    void CleanUp(CURL* easy);

    CURLM* m_multi = nullptr;
    CURLSH* m_share = nullptr;
    QTimer m_timer;
    int m_depth = 0; // calls into libcurl running now; > 0: inside its callbacks
    std::unordered_map<CURL*, std::function<void(int)>> m_done; // in the multi handle
    std::vector<std::pair<CURL*, std::function<void(int)>>> m_toAdd;
    std::unordered_set<Socket*> m_sockets; // those libcurl watches now
    std::vector<std::pair<CURL*, std::shared_ptr<void>>> m_toRelease;
    std::optional<ProxySettings> m_chosenProxy;
    ProxySettings m_environmentProxy; // used when m_chosenProxy is unset
    QByteArray m_extraCa;             // the authorities trusted, as PEM; empty: libcurl's defaults
    QByteArray m_caPath;              // the system's hashed directory beside m_extraCa; empty: none
};

} // namespace Brenvik::Util
