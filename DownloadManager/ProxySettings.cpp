#include "DownloadManager/ProxySettings.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QRegularExpression>

namespace Brenvik::Util {

namespace {

QString FirstSet(const QProcessEnvironment& environment, const QStringList& names)
{
    for (const QString& name : names) {
        const QString value = environment.value(name);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

QStringList ReadNoProxy(const QString& list)
{
    QStringList hosts;
    for (QString host : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        host = host.trimmed().toLower();
        while (host.startsWith(QLatin1Char('.')))
            host.remove(0, 1);
        if (!host.isEmpty())
            hosts << host;
    }
    return hosts;
}

class SettingsFactory : public QNetworkProxyFactory {
public:
    explicit SettingsFactory(ProxySettings settings) : m_settings(std::move(settings)) {}

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        QUrl url = query.url();
        if (url.isEmpty()) {
            url.setScheme(query.protocolTag());
            url.setHost(query.peerHostName());
        }
        return {m_settings.For(url)};
    }

private:
    const ProxySettings m_settings;
};

} // namespace

std::optional<QNetworkProxy> ProxySettings::ReadProxy(const QString& text, QString* error)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    static const QRegularExpression hasScheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    const QString withScheme = hasScheme.match(text).hasMatch() ? text : QStringLiteral("http://") + text;
    const QUrl url(withScheme, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()) {
        *error = QStringLiteral("the proxy is not a usable URL (http://HOST:PORT)");
        return std::nullopt;
    }
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h")) {
        type = QNetworkProxy::Socks5Proxy;
    } else if (scheme != QLatin1String("http")) {
        *error = QStringLiteral("unsupported proxy scheme '%1' (http, socks5 or socks5h)").arg(url.scheme());
        return std::nullopt;
    }
    QNetworkProxy proxy(type, url.host(), quint16(url.port(1080)), url.userName(QUrl::FullyDecoded),
                        url.password(QUrl::FullyDecoded));
    return proxy;
}

std::optional<ProxySettings> ProxySettings::Make(const std::optional<QString>& proxy,
                                                 const std::optional<QString>& noProxy,
                                                 const QProcessEnvironment& environment, QString* error)
{
    error->clear();
    ProxySettings settings;
    if (proxy) {
        // An empty proxy turns every proxy off, as curl's --proxy "" does.
        settings.m_http = ReadProxy(*proxy, error);
        settings.m_https = settings.m_http;
        if (!error->isEmpty())
            return std::nullopt;
    } else {
        const QString all = FirstSet(environment, {QStringLiteral("ALL_PROXY"), QStringLiteral("all_proxy")});
        const QString http = FirstSet(environment, {QStringLiteral("http_proxy")});
        const QString https = FirstSet(environment, {QStringLiteral("HTTPS_PROXY"), QStringLiteral("https_proxy")});
        // A variable that cannot be read is ignored, as curl ignores it, rather than failing the run.
        QString ignored;
        settings.m_http = ReadProxy(http.isEmpty() ? all : http, &ignored);
        ignored.clear();
        settings.m_https = ReadProxy(https.isEmpty() ? all : https, &ignored);
    }
    settings.m_noProxy = ReadNoProxy(
        noProxy ? *noProxy : FirstSet(environment, {QStringLiteral("NO_PROXY"), QStringLiteral("no_proxy")}));
    return settings;
}

ProxySettings ProxySettings::FromEnvironment(const QProcessEnvironment& environment)
{
    QString error;
    return *Make(std::nullopt, std::nullopt, environment, &error); // variables never fail it
}

ProxySettings ProxySettings::Explicit(const QNetworkProxy& proxy, const QStringList& noProxy)
{
    ProxySettings settings;
    if (proxy.type() != QNetworkProxy::NoProxy && proxy.type() != QNetworkProxy::DefaultProxy) {
        settings.m_http = proxy;
        settings.m_https = proxy;
    }
    settings.m_noProxy = ReadNoProxy(noProxy.join(QLatin1Char(',')));
    return settings;
}

bool ProxySettings::Bypasses(const QString& host) const
{
    QString name = host.toLower();
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    const bool address = !QHostAddress(name).isNull();
    for (const QString& entry : m_noProxy) {
        if (entry == QLatin1String("*"))
            return true;
        QString bare = entry;
        if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
            bare = bare.mid(1, bare.size() - 2);
        if (name == bare)
            return true;
        // A name covers its subdomains; an address only itself.
        if (!address && name.endsWith(QLatin1Char('.') + bare))
            return true;
    }
    return false;
}

QNetworkProxy ProxySettings::For(const QUrl& url) const
{
    const std::optional<QNetworkProxy>& proxy =
        url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? m_https : m_http;
    if (!proxy || Bypasses(url.host()))
        return QNetworkProxy(QNetworkProxy::NoProxy);
    return *proxy;
}

QNetworkProxyFactory* ProxySettings::NewFactory() const
{
    return new SettingsFactory(*this);
}

} // namespace Brenvik::Util
