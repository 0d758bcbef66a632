#pragma once

#include <QString>

namespace Brenvik::Util {

// The login a download answers a server's challenge (401) with. It is offered only to the origin
// of the download's URL (its scheme, host and port), the redirections that stay there included;
// never sent before the server asks, never to another host or port after a redirection, never to
// another download (such a download takes a network manager of its own), and never logged. A
// URL's own user info wins over it. Plain values, copied into the downloader.
struct LoginSettings {
    QString user;
    QString password;
    // Without a password above: look the origin's host up in a .netrc file (the user above, when
    // given, picks the entry), read when the download starts. A file that cannot be read gives no
    // login.
    bool useNetrc = false;
    // The .netrc file to read; empty: $NETRC, else ~/.netrc (NetrcFile::DefaultPath).
    QString netrcFile;

    bool IsEmpty() const { return user.isEmpty() && password.isEmpty() && !useNetrc; }
};

} // namespace Brenvik::Util
