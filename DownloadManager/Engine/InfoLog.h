#pragma once

#include <glog/logging.h>

namespace Brenvik::Util {

// Whether an INFO line would be written. glog builds a line, time stamp and zone lookup included,
// even when its level is not written; per download that shows. Before the host initialises glog,
// glog writes every line to the host's stderr, so the library keeps its INFO lines to itself then.
inline bool InfoIsWritten()
{
    return FLAGS_minloglevel <= google::GLOG_INFO && google::IsGoogleLoggingInitialized();
}

} // namespace Brenvik::Util
