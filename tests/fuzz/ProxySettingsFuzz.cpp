// A proxy URL and a no_proxy list from the environment or the command line: either refused with
// a reason or read into a proxy that names a host, and a listed host is reached directly.
#include "DownloadManager/ProxySettings.h"
#include "tests/fuzz/FuzzCheck.h"

#include <QList>
#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // "proxy NUL no_proxy NUL url".
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\0');
    const QString proxy = QString::fromUtf8(parts.value(0));
    const QString noProxy = QString::fromUtf8(parts.value(1));
    const QUrl url(QString::fromUtf8(parts.value(2)));
    QString error;
    const auto settings = Brenvik::Util::ProxySettings::Make(proxy, noProxy, {}, &error);
    if (!settings) {
        FUZZ_CHECK(!error.isEmpty(), proxy);
        return 0;
    }
    const QNetworkProxy chosen = settings->For(url);
    if (chosen.type() != QNetworkProxy::NoProxy) {
        FUZZ_CHECK(!chosen.hostName().isEmpty(), proxy);
        FUZZ_CHECK(!settings->Bypasses(url.host()), noProxy + QLatin1Char(' ') + url.host());
    }
    if (noProxy.trimmed() == QLatin1String("*"))
        FUZZ_CHECK(chosen.type() == QNetworkProxy::NoProxy, url.toString());
    // The environment's reading never fails, whatever the variables hold.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("http_proxy"), proxy);
    environment.insert(QStringLiteral("no_proxy"), noProxy);
    Brenvik::Util::ProxySettings::FromEnvironment(environment).For(url);
    return 0;
}
