#pragma once

#include <string>
#include <utility>

namespace Brenvik::App {

// Implemented by the host; called on the download manager's thread.
class ICustomizationManager {
public:
    virtual ~ICustomizationManager() = default;
    // The second string is the User-Agent text of every download; the first is not used.
    virtual std::pair<std::string, std::string> GetUserAgent() const = 0;
};

} // namespace Brenvik::App
