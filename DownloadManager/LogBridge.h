#pragma once

#include "DownloadManager/Export.h"

#include <QLoggingCategory>

namespace Brenvik::Util {

// The category the library's log lines take through the bridge: "brenvik.download".
BRENVIK_DM_EXPORT const QLoggingCategory& DownloadLogCategory();

// Sends the library's log lines to Qt's logging under DownloadLogCategory(): INFO as qCInfo,
// WARNING as qCWarning, ERROR and FATAL as qCCritical, so that QT_LOGGING_RULES and the host's
// message handler decide what is shown. Lines of the host's own glog calls are not taken. When the
// host has not initialised glog, this does it, with glog's own stderr output and log files off, so
// that the lines reach Qt alone; a host that initialised glog keeps its settings. Call once, from
// any thread, before or after creating managers; later calls do nothing.
BRENVIK_DM_EXPORT void InstallQtLogBridge();

} // namespace Brenvik::Util
