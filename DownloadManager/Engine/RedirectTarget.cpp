#include "DownloadManager/Engine/RedirectTarget.h"

#include <QString>

namespace Brenvik::Util {

QUrl RedirectTarget(const QUrl& requestUrl, const QUrl& location)
{
    // Relative references are legal in Location; they mean the same server as the request.
    const QUrl target = requestUrl.resolved(location);
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QUrl(); // the target comes from the network: no file:, data:, ftp: or custom schemes
    if (requestUrl.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"))
        return QUrl(); // never downgrade a secure request
    if (target.host().isEmpty())
        return QUrl();
    return target;
}

} // namespace Brenvik::Util
