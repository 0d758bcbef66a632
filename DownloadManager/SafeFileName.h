#pragma once

#include "DownloadManager/Export.h"

#include <QString>

namespace Brenvik::Util {

// Turns a file name taken from the network (a URL's last path segment, fully decoded) into one that
// stays inside its directory, is legal on Windows and Linux and is not hidden: separators, control
// characters and characters Windows reserves become '_', leading spaces and trailing dots and
// spaces go, a leading dot becomes '_' (".bashrc" gives "_bashrc"), the result is cut to 255 bytes
// of UTF-8 on a code point boundary, keeping a short extension, and a device name (CON, COM1,
// "nul.txt"...) gets a leading '_'. Cleaning a cleaned name changes nothing. Returns an empty
// string only when nothing usable is left ("", ".", ".. "). The one cleaner of the project: the
// downloader names its files with it, and a host may name its own copies alike. Pure; any thread.
BRENVIK_DM_EXPORT QString SafeFileName(const QString& name);

} // namespace Brenvik::Util
