#pragma once

#include "host/ICustomizationManager.h"

#include <string>
#include <utility>

namespace Brenvik::Test {

// Gives every download the same user agent. Immutable once made, so any thread may ask.
class FixedCustomizationManager : public Brenvik::App::ICustomizationManager {
public:
    explicit FixedCustomizationManager(std::string userAgent) : m_userAgent(std::move(userAgent)) {}

    std::pair<std::string, std::string> GetUserAgent() const override { return {"unused", m_userAgent}; }

private:
    const std::string m_userAgent;
};

} // namespace Brenvik::Test
