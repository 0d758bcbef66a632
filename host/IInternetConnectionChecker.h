#pragma once

#include <chrono>

namespace Brenvik::App {

// Implemented by the host; called on the download manager's thread by the downloaders' check timers.
class IInternetConnectionChecker {
public:
    virtual ~IInternetConnectionChecker() = default;
    // False fails a running download with a network error.
    virtual bool IsConnected() const = 0;
    // Time until the next check while a download runs.
    virtual std::chrono::milliseconds GetCheckInterval() const = 0;
};

} // namespace Brenvik::App
