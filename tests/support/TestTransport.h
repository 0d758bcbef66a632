#pragma once

#include "DownloadManager/Transport.h"

#include <QString>
#include <QtGlobal>

namespace Brenvik::Test {

// The transport the suites run the resumable downloader on: BRENVIK_TEST_TRANSPORT=curl (set for
// every test by configuring with -DBRENVIK_TEST_TRANSPORT=curl) asks for libcurl, anything else
// for Qt's. The program's runs get `--transport` with the variable's value when it is set (qt or
// curl), else run on the program's default. Any thread.
inline Brenvik::Util::Transport TestTransport()
{
    return qEnvironmentVariable("BRENVIK_TEST_TRANSPORT") == QLatin1String("curl")
               ? Brenvik::Util::Transport::Curl
               : Brenvik::Util::Transport::QtNetwork;
}

} // namespace Brenvik::Test
