#pragma once

#include <QString>
#include <QUrl>

#include <string>

namespace Brenvik::Fetch {

// Removes passwords from text bound for the terminal or a log. Stateless; any thread.
class SecretScrubber {
public:
    // The URL as the user may see it: no password, nothing percent-decoded that would change it.
    static QString Url(const QUrl& url);
    // Every "scheme://user:password@" in free text becomes "scheme://user@", the password taken
    // to the last '@' of its line (spaces and '/', '?', '#' typed or decoded in it included) and
    // the slashes optional ("http:/u:pw@h"). Catches URLs that other code wrote without removing
    // the password, redirect targets included.
    static QString Text(const QString& text);
    static std::string Text(const std::string& text);
};

} // namespace Brenvik::Fetch
