#pragma once

#include "DownloadManager/Export.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace Brenvik::Util {

// The logins of a .netrc file: "machine HOST login NAME password SECRET" entries and one
// "default" entry for every other host, separated by any blanks; "#" starts a comment, a token may
// be quoted with "..." and backslash escapes, "account" is skipped and "macdef" skips its macro up
// to the next blank line. The first entry of a host wins. Holds passwords: never log one. Pure.
class BRENVIK_DM_EXPORT NetrcFile {
public:
    struct Login {
        QString user;
        QString password; // may be empty: the file gives none
    };

    // The most of a file Load reads; a larger one is refused.
    static constexpr qint64 kMaxFileSize = 1 << 20;

    static NetrcFile Parse(const QByteArray& text);
    // Reads and parses the file at `path`: nullopt, with `*error` saying why, when it cannot be
    // opened, is not a regular file (a FIFO would block, a device never end) or is larger than
    // kMaxFileSize.
    static std::optional<NetrcFile> Load(const QString& path, QString* error);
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

} // namespace Brenvik::Util
