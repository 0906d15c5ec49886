#pragma once
// The system's child-process runner: ChildProcess::spawn as the platform's service.
#include <memory>

#include "platform/child_process.h"

namespace zorvi::platform::linux_os {

std::shared_ptr<ChildProcessRunner> make_child_process_runner();

}  // namespace zorvi::platform::linux_os
