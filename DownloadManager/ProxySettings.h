#pragma once

#include "DownloadManager/Export.h"

#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class QNetworkProxyFactory;

namespace Brenvik::Util {

// Which proxy a request goes through, decided as curl decides it: an explicit proxy for every
// scheme, else http_proxy for http (lower case only: HTTP_PROXY may come from a CGI request's
// "Proxy:" header), HTTPS_PROXY or https_proxy for https, ALL_PROXY or all_proxy for both; an
// explicit list, else NO_PROXY or no_proxy, names the hosts reached directly (a name covers its
// subdomains, an address only itself, "*" every host). A proxy URL may carry a login
// (http://user:password@host:port), which goes to the proxy only. A plain value; any thread.
class BRENVIK_DM_EXPORT ProxySettings {
public:
    // Every request direct.
    ProxySettings() = default;

    // `proxy` and `noProxy` are a user's choices, as curl's --proxy and --noproxy take them;
    // nullopt: not given, `environment` decides. An empty `proxy` turns every proxy off. An
    // unusable proxy URL gives nullopt and `*error`; an unusable variable is ignored, as curl
    // ignores it.
    static std::optional<ProxySettings> Make(const std::optional<QString>& proxy,
                                             const std::optional<QString>& noProxy,
                                             const QProcessEnvironment& environment, QString* error);
    // The environment's variables alone.
    static ProxySettings FromEnvironment(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // `proxy` for every request but those to `noProxy`'s hosts; QNetworkProxy::NoProxy: all direct.
    static ProxySettings Explicit(const QNetworkProxy& proxy, const QStringList& noProxy = {});
    // "http://host:port" (the default scheme), "socks5://" or "socks5h://", with an optional
    // login; the port defaults to 1080. Nullopt for an empty text, or with `*error` when unusable.
    static std::optional<QNetworkProxy> ReadProxy(const QString& text, QString* error);

    // QNetworkProxy::NoProxy for a direct connection.
    QNetworkProxy For(const QUrl& url) const;
    // True when `host` is reached directly whatever the proxy.
    bool Bypasses(const QString& host) const;

    // A factory that answers every query with For(), for QNetworkAccessManager::setProxyFactory
    // or QNetworkProxyFactory::setApplicationProxyFactory; the caller (or Qt) owns it.
    QNetworkProxyFactory* NewFactory() const;

private:
    std::optional<QNetworkProxy> m_http;
    std::optional<QNetworkProxy> m_https;
    QStringList m_noProxy; // lower case, leading dots removed; "*" alone for every host
};

} // namespace Brenvik::Util
