#include "DownloadManager/Engine/ManagerProxy.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>

namespace Brenvik::Util {

namespace {

// The environment's choice, and the application's where the environment names no proxy.
class EnvironmentFirstFactory : public QNetworkProxyFactory {
public:
    explicit EnvironmentFirstFactory(ProxySettings environment) : m_environment(std::move(environment)) {}

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        QUrl url = query.url();
        if (url.isEmpty()) {
            url.setScheme(query.protocolTag());
            url.setHost(query.peerHostName());
        }
        const QNetworkProxy chosen = m_environment.For(url);
        if (chosen.type() != QNetworkProxy::NoProxy || m_environment.Bypasses(url.host()))
            return {chosen};
        // Qt's own answer: what the host set with QNetworkProxy::setApplicationProxy, else direct.
        return QNetworkProxyFactory::proxyForQuery(query);
    }

private:
    const ProxySettings m_environment;
};

} // namespace

ManagerProxy::ManagerProxy(std::optional<ProxySettings> chosen) : m_chosen(std::move(chosen))
{
    if (!m_chosen)
        m_environment = ProxySettings::FromEnvironment();
}

void ManagerProxy::ApplyTo(QNetworkAccessManager& manager) const
{
    // The manager owns the factory.
    manager.setProxyFactory(m_chosen ? m_chosen->NewFactory() : new EnvironmentFirstFactory(m_environment));
}

} // namespace Brenvik::Util
