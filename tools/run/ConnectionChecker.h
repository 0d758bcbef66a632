#pragma once

#include "host/IInternetConnectionChecker.h"

#include <chrono>

namespace Brenvik::Fetch {

// Says "connected" always. The downloader fails a download when this answers false, and a
// command-line program has no better knowledge than the transfer itself: a dead connection shows
// as a network error or, when nothing moves, as a stall that the program's own timeout ends.
// Immutable; any thread.
class ConnectionChecker : public Brenvik::App::IInternetConnectionChecker {
public:
    explicit ConnectionChecker(std::chrono::milliseconds interval = std::chrono::seconds(5)) : m_interval(interval) {}

    bool IsConnected() const override { return true; }
    std::chrono::milliseconds GetCheckInterval() const override { return m_interval; }

private:
    const std::chrono::milliseconds m_interval;
};

} // namespace Brenvik::Fetch
