#include "DownloadManager/Environment/CurlSession.h"

#include <QFile>
#include <QNetworkProxyFactory>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include <curl/curl.h>
#include <glog/logging.h>

#include <mutex>

namespace Brenvik::Util {

namespace {

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's form of a Qt proxy; empty: direct.
QByteArray ProxyUrl(const QNetworkProxy& proxy)
{
    const char* scheme = nullptr;
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy: scheme = "http://"; break;
    case QNetworkProxy::Socks5Proxy: scheme = "socks5h://"; break;
    default: return {};
    }
    QByteArray host = proxy.hostName().toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    return scheme + host + ':' + QByteArray::number(proxy.port());
}

} // namespace

struct CurlSession::Socket {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
};

CurlSession::CurlSession(std::optional<ProxySettings> proxy, QStringList extraCaCertificates)
    : QObject(nullptr), m_chosenProxy(std::move(proxy))
{
    InitCurlOnce();
    if (!m_chosenProxy)
        m_environmentProxy = ProxySettings::FromEnvironment();
    for (const QString& path : extraCaCertificates) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            LOG(WARNING) << "Cannot read the certificate authorities of " << path.toStdString() << ": "
                         << file.errorString().toStdString();
            continue;
        }
        m_extraCa += file.readAll() + '\n';
    }
    // A host that gave Qt's default TLS configuration a list of authorities trusts those alone
    // (Qt then loads no system roots); the requests of this transport trust the same. Empty
    // unless set, and cheap to ask.
    const QList<QSslCertificate> qtChosen = QSslConfiguration::defaultConfiguration().caCertificates();
    if (!qtChosen.isEmpty()) {
        QByteArray pem;
        for (const QSslCertificate& certificate : qtChosen)
            pem += certificate.toPem();
        m_extraCa = pem + m_extraCa;
    } else if (!m_extraCa.isEmpty()) {
        const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
        m_caPath = version->capath ? QByteArray(version->capath) : QByteArray("/etc/ssl/certs");
    }
    m_share = curl_share_init();
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    m_multi = curl_multi_init();
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &CurlSession::OnSocket);
    curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &CurlSession::OnTimer);
    curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { Act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlSession::~CurlSession()
{
    for (auto& [easy, done] : m_done)
        CleanUp(easy);
    m_done.clear();
    for (auto& [easy, done] : m_toAdd)
        curl_easy_cleanup(easy);
    for (auto& [easy, keep] : m_toRelease)
        CleanUp(easy);
    curl_multi_cleanup(m_multi); // after its handles
    curl_share_cleanup(m_share);
    for (Socket* socket : m_sockets)
        delete socket;
}

void CurlSession::Configure(CURL* easy, const QUrl& url) const
{
    curl_easy_setopt(easy, CURLOPT_SHARE, m_share);
    QNetworkProxy proxy = QNetworkProxy::NoProxy;
    if (m_chosenProxy) {
        proxy = m_chosenProxy->For(url);
    } else {
        proxy = m_environmentProxy.For(url);
        if (proxy.type() == QNetworkProxy::NoProxy && !m_environmentProxy.Bypasses(url.host())) {
            const QList<QNetworkProxy> application = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
            if (!application.isEmpty())
                proxy = application.front();
        }
    }
    // An empty proxy also keeps libcurl from reading the environment's variables itself.
    const QByteArray proxyUrl = ProxyUrl(proxy);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.constData());
    // The bypass list was applied above; libcurl must not apply no_proxy of its own.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!proxyUrl.isEmpty() && !proxy.user().isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user().toUtf8().constData());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password().toUtf8().constData());
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    if (!m_extraCa.isEmpty()) {
        // The extra authorities from memory and the system's by hash, as a certificate asks for
        // one: no bundle file read whole before the first request.
        curl_blob blob{const_cast<char*>(m_extraCa.constData()), static_cast<size_t>(m_extraCa.size()),
                       CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_CAPATH, m_caPath.isEmpty() ? nullptr : m_caPath.constData());
    }
}

void CurlSession::Add(CURL* easy, std::function<void(int code)> done)
{
    if (m_depth > 0) {
        m_toAdd.emplace_back(easy, std::move(done));
        return;
    }
    m_done.emplace(easy, std::move(done));
    ++m_depth;
    const CURLMcode code = curl_multi_add_handle(m_multi, easy);
    --m_depth;
    if (code != CURLM_OK) {
        LOG(ERROR) << "libcurl refused a transfer: " << curl_multi_strerror(code);
        // Ends it at once, as a failed connection would, outside the caller's own call.
        m_done.erase(easy);
        QMetaObject::invokeMethod(
            this,
            [done = std::move(done)] {
                if (done)
                    done(CURLE_FAILED_INIT);
            },
            Qt::QueuedConnection);
    }
    AfterAction();
}

void CurlSession::Release(CURL* easy, std::shared_ptr<void> keep)
{
    for (auto it = m_toAdd.begin(); it != m_toAdd.end(); ++it) {
        if (it->first == easy) {
            m_toAdd.erase(it);
            curl_easy_cleanup(easy);
            return;
        }
    }
    const bool inMulti = m_done.erase(easy) > 0;
    if (m_depth > 0) {
        // libcurl may still call this transfer's callbacks before it returns; they see `keep`.
        m_toRelease.emplace_back(inMulti ? easy : nullptr, std::move(keep));
        if (!inMulti)
            curl_easy_cleanup(easy);
        return;
    }
    if (inMulti)
        CleanUp(easy);
    else
        curl_easy_cleanup(easy);
}

void CurlSession::Resume(CURL* easy)
{
    ++m_depth;
    curl_easy_pause(easy, CURLPAUSE_CONT);
    --m_depth;
    if (m_depth == 0)
        AfterAction();
}

void CurlSession::CleanUp(CURL* easy)
{
    if (!easy)
        return;
    ++m_depth;
    curl_multi_remove_handle(m_multi, easy);
    --m_depth;
    curl_easy_cleanup(easy);
}

int CurlSession::OnSocket(CURL*, int fd, int what, void* self, void* socket)
{
    auto* session = static_cast<CurlSession*>(self);
    auto* notifiers = static_cast<Socket*>(socket);
    if (what == CURL_POLL_REMOVE) {
        if (notifiers) {
            // Inside a notifier's own signal: it goes once the event loop is back.
            for (std::unique_ptr<QSocketNotifier>* notifier : {&notifiers->read, &notifiers->write}) {
                if (*notifier) {
                    (*notifier)->setEnabled(false);
                    notifier->release()->deleteLater();
                }
            }
            session->m_sockets.erase(notifiers);
            delete notifiers;
        }
        curl_multi_assign(session->m_multi, fd, nullptr);
        return 0;
    }
    if (!notifiers) {
        notifiers = new Socket;
        session->m_sockets.insert(notifiers);
        curl_multi_assign(session->m_multi, fd, notifiers);
    }
    const auto watch = [&](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type, int flag, bool on) {
        if (!notifier) {
            if (!on)
                return;
            notifier = std::make_unique<QSocketNotifier>(fd, type);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, session,
                             [session, fd, flag] { session->Act(fd, flag); });
        }
        notifier->setEnabled(on);
    };
    watch(notifiers->read, QSocketNotifier::Read, CURL_CSELECT_IN, what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    watch(notifiers->write, QSocketNotifier::Write, CURL_CSELECT_OUT, what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
    return 0;
}

int CurlSession::OnTimer(CURLM*, long timeoutMs, void* self)
{
    auto* session = static_cast<CurlSession*>(self);
    if (timeoutMs < 0)
        session->m_timer.stop();
    else
        session->m_timer.start(static_cast<int>(timeoutMs));
    return 0;
}

void CurlSession::Act(int fd, int flags)
{
    int running = 0;
    ++m_depth;
    curl_multi_socket_action(m_multi, fd, flags, &running);
    --m_depth;
    if (m_depth == 0)
        AfterAction();
}

void CurlSession::AfterAction()
{
    for (auto& [easy, keep] : std::exchange(m_toRelease, {}))
        CleanUp(easy);
    for (auto& [easy, done] : std::exchange(m_toAdd, {}))
        Add(easy, std::move(done));
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        CURL* easy = message->easy_handle;
        const int code = message->data.result;
        const auto it = m_done.find(easy);
        if (it == m_done.end())
            continue;
        std::function<void(int)> done = std::move(it->second);
        m_done.erase(it);
        ++m_depth;
        curl_multi_remove_handle(m_multi, easy);
        --m_depth;
        // The owner cleans `easy` up through Release; it may add the next transfer here.
        done(code);
    }
}

} // namespace Brenvik::Util
