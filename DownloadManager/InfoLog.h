#pragma once

#include <glog/logging.h>

namespace Brenvik::Util {

// Whether an INFO line would be written. glog builds a line, time stamp and zone lookup included,
// even when its level is not written; per download that shows.
inline bool InfoIsWritten()
{
    return FLAGS_minloglevel <= google::GLOG_INFO;
}

} // namespace Brenvik::Util
