#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace Brenvik::Fetch {

// The logins of a .netrc file: "machine HOST login NAME password SECRET" entries and one
// "default" entry for every other host, separated by any blanks; "#" starts a comment, a token may
// be quoted with "..." and backslash escapes, "account" is skipped and "macdef" skips its macro up
// to the next blank line. The first entry of a host wins. Holds passwords: never log one. Pure.
class NetrcFile {
public:
    struct Login {
        QString user;
        QString password; // may be empty: the file gives none
    };

    static NetrcFile Parse(const QByteArray& text);
    // ~/.netrc, or $NETRC when set.
    static QString DefaultPath();

    // The login for `host` (compared without case), restricted to `user` when that is not empty.
    std::optional<Login> For(const QString& host, const QString& user = {}) const;

private:
    struct Entry {
        QString machine; // empty: the default entry
        Login login;
    };
    std::vector<Entry> m_entries;
};

} // namespace Brenvik::Fetch
