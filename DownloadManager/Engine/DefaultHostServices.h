#pragma once

#include "host/ICustomizationManager.h"
#include "host/IInternetConnectionChecker.h"

#include <memory>

namespace Brenvik::Util {

// What a manager uses when its host gives it no service of its own. Immutable once made; any thread.
std::shared_ptr<Brenvik::App::IInternetConnectionChecker> MakeDefaultConnectionChecker();
std::shared_ptr<Brenvik::App::ICustomizationManager> MakeDefaultCustomizationManager();

} // namespace Brenvik::Util
