#pragma once

#include "DownloadManager/Export.h"

#include <QLoggingCategory>

namespace Brenvik::Util {

// The category the library's log lines take through the bridge: "brenvik.download".
BRENVIK_DM_EXPORT const QLoggingCategory& DownloadLogCategory();

// Sends the library's log lines to Qt's logging under DownloadLogCategory(): INFO as qCInfo,
// WARNING as qCWarning, ERROR and FATAL as qCCritical, so that QT_LOGGING_RULES and the host's
// message handler decide what is shown. Lines the host logs itself through the same logging
// library are not taken. When the host has not initialised that library, this does, with its own
// stderr output and log files off, so that the lines reach Qt alone; a host that initialised it
// keeps its settings. Call once, from any thread, before or after creating managers; later calls
// do nothing.
BRENVIK_DM_EXPORT void InstallQtLogBridge();

} // namespace Brenvik::Util
