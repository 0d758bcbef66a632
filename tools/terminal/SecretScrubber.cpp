#include "tools/terminal/SecretScrubber.h"

#include <QRegularExpression>

namespace Brenvik::Fetch {

QString SecretScrubber::Url(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword | QUrl::FullyEncoded);
}

QString SecretScrubber::Text(const QString& text)
{
    // The user part stops at the first ':' and the password at the last '@' before the path, so
    // a raw '@' or ':' typed into a password (invalid, but users do it) is still covered.
    static const QRegularExpression credentials(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://[^/?#\\s:@]*):[^/?#\\s]*@"));
    if (!text.contains(QLatin1String("://")))
        return text;
    QString scrubbed = text;
    scrubbed.replace(credentials, QStringLiteral("\\1@"));
    return scrubbed;
}

std::string SecretScrubber::Text(const std::string& text)
{
    if (text.find("://") == std::string::npos)
        return text;
    return Text(QString::fromStdString(text)).toStdString();
}

} // namespace Brenvik::Fetch
