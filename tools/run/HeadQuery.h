#pragma once

#include "tools/options/FetchOptions.h"

#include <functional>

namespace Brenvik::Fetch {

class Reporter;

// The --head mode: asks each URL's Last-Modified time and size, one URL after the other, and
// hands each answer to the reporter. Runs on the main thread, which waits inside each query's
// own event loop.
class HeadQuery {
public:
    // `interrupted` is asked between URLs. Returns the exit status: 0 every URL answered,
    // 1 any gave nothing (no answer, an error, or neither header) or a negative length, 130 interrupted.
    static int Run(const FetchOptions& options, Reporter& reporter, const std::function<bool()>& interrupted);
};

} // namespace Brenvik::Fetch
