#pragma once

#include <QNetworkProxy>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace Brenvik::Fetch {

// Which proxy a request goes through, decided as curl decides it: --proxy for every scheme, else
// http_proxy for http (lower case only: HTTP_PROXY may come from a CGI request's "Proxy:" header),
// HTTPS_PROXY or https_proxy for https, ALL_PROXY or all_proxy for both; --noproxy, else NO_PROXY
// or no_proxy, lists the hosts reached directly. A plain value; any thread.
class ProxySettings {
public:
    // `proxy` and `noProxy` are the options' values; nullopt: not given, the environment decides.
    // An unusable proxy URL gives nullopt and `*error`.
    static std::optional<ProxySettings> Make(const std::optional<QString>& proxy,
                                             const std::optional<QString>& noProxy,
                                             const QProcessEnvironment& environment, QString* error);

    // QNetworkProxy::NoProxy for a direct connection.
    QNetworkProxy For(const QUrl& url) const;
    // True when `host` is reached directly whatever the proxy.
    bool Bypasses(const QString& host) const;

private:
    static std::optional<QNetworkProxy> ReadProxy(const QString& text, QString* error);

    std::optional<QNetworkProxy> m_http;
    std::optional<QNetworkProxy> m_https;
    QStringList m_noProxy; // lower case, leading dots removed; "*" alone for every host
};

} // namespace Brenvik::Fetch
