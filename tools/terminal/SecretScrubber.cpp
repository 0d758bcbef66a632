#include "tools/terminal/SecretScrubber.h"

#include <QRegularExpression>

namespace Brenvik::Fetch {

QString SecretScrubber::Url(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword | QUrl::FullyEncoded);
}

QString SecretScrubber::Text(const QString& text)
{
    // The user part stops at the first ':'. The password runs to the last '@' of its line that
    // comes before the next URL, so that whatever a user typed into it ('@', ':', a space, '/',
    // '?', '#') or Qt wrote decoded in it is covered; cutting a little more of a line is the lesser
    // harm. Digits up to a '/', '?' or '#' are a port ("http://h:8080/a@b"), not a password. The
    // slashes after the scheme are optional and so is the scheme before "://": "http:/u:pw@h" and
    // "://u:pw@h" are URLs with a typo.
    static const QRegularExpression credentials(QStringLiteral(
        "((?:[A-Za-z][A-Za-z0-9+.-]*:/*|://)[^/?#\\s:@]*):(?![0-9]*[/?#])(?:(?![A-Za-z][A-Za-z0-9+.-]*://)[^\\n])*@"));
    if (!text.contains(QLatin1Char('@')))
        return text;
    QString scrubbed = text;
    scrubbed.replace(credentials, QStringLiteral("\\1@"));
    return scrubbed;
}

std::string SecretScrubber::Text(const std::string& text)
{
    if (text.find('@') == std::string::npos)
        return text;
    return Text(QString::fromStdString(text)).toStdString();
}

} // namespace Brenvik::Fetch
