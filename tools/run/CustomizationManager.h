#pragma once

#include "host/ICustomizationManager.h"

#include <string>
#include <utility>

namespace Brenvik::Fetch {

// The program's user agent. Immutable after construction, so any thread may ask.
class CustomizationManager : public Brenvik::App::ICustomizationManager {
public:
    explicit CustomizationManager(std::string userAgent) : m_userAgent(std::move(userAgent)) {}

    std::pair<std::string, std::string> GetUserAgent() const override { return {std::string(), m_userAgent}; }

private:
    const std::string m_userAgent;
};

} // namespace Brenvik::Fetch
