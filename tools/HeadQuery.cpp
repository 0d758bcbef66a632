/*
 * Queries the remote metadata of the URLs one after another and prints a line for each to standard
 * output, as compact JSON or aligned columns. The result is 130 when interrupted, otherwise 1 if
 * some URL gave neither date nor size, else 0.
 */
#include "tools/HeadQuery.h"

#include "DownloadManager/GetUrlRemoteMetadata.h"
#include "tools/SecretScrubber.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace Brenvik::Fetch {

int HeadQuery::Run(const FetchOptions& options, const std::function<bool()>& interrupted)
{
    bool anyEmpty = false;
    for (const QUrl& url : options.urls) {
        if (interrupted())
            return 130;
        const Brenvik::Util::UrlRemoteMetadata metadata = Brenvik::Util::GetUrlRemoteMetadata(
            url.toString(QUrl::FullyEncoded), options.headTimeoutMs, options.maxRedirects);
        // Asked again because an interrupt may arrive during the query; its result is then not
        // printed.
        if (interrupted())
            return 130;
        const bool known = metadata.lastModified.isValid();
        const QString lastModified = known ? metadata.lastModified.toUTC().toString(Qt::ISODate) : QString();
        if (!known && metadata.size == 0)
            anyEmpty = true;

        QByteArray line;
        if (options.json) {
            QJsonObject object;
            object.insert(QStringLiteral("url"), SecretScrubber::Url(url));
            object.insert(QStringLiteral("lastModified"), known ? QJsonValue(lastModified) : QJsonValue(QJsonValue::Null));
            object.insert(QStringLiteral("size"), static_cast<double>(metadata.size));
            line = QJsonDocument(object).toJson(QJsonDocument::Compact);
        } else {
            // The URL is filled in last: an escape such as %20 in it would be taken for a place
            // marker by a later arg().
            line = QStringLiteral("%1  %2  %3")
                       .arg(known ? lastModified : QStringLiteral("-"), -20)
                       .arg(metadata.size, 12)
                       .arg(SecretScrubber::Url(url))
                       .toLocal8Bit();
        }
        line += '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    }
    return anyEmpty ? 1 : 0;
}

} // namespace Brenvik::Fetch
