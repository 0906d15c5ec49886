#pragma once
// Power requests on the desktop: logind sleep inhibitors on the system bus. A set request holds
// the inhibitor's file descriptor; closing it lets the system sleep again.
#include <memory>

#include "platform/power.h"

namespace zorvi::platform::desktop {

std::shared_ptr<PowerApi> make_logind_power();

}  // namespace zorvi::platform::desktop
