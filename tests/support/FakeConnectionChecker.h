#pragma once

#include "host/IInternetConnectionChecker.h"

#include <atomic>
#include <chrono>

namespace Brenvik::Test {

// A connection checker a test steers: it answers `connected` and counts the questions. Owned by
// the test through a shared pointer; asked on the downloader's thread, steered from any.
class FakeConnectionChecker : public Brenvik::App::IInternetConnectionChecker {
public:
    FakeConnectionChecker() = default;
    explicit FakeConnectionChecker(std::chrono::milliseconds interval) : intervalMs(static_cast<int>(interval.count()))
    {}

    bool IsConnected() const override
    {
        ++checks;
        return connected.load();
    }
    std::chrono::milliseconds GetCheckInterval() const override { return std::chrono::milliseconds(intervalMs.load()); }

    std::atomic<bool> connected{true};
    std::atomic<int> intervalMs{60000}; // long by default: no check comes within a normal test
    mutable std::atomic<int> checks{0};
};

} // namespace Brenvik::Test
