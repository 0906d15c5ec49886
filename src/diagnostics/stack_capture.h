#pragma once
#include <vector>

#include "diagnostics/error_event.h"

namespace zorvi::diag {

// The calling thread's stack, outermost call first, without the error-tracking client's own
// frames. Library names are file names only, never folders.
std::vector<StackFrame> capture_current_stack();

}  // namespace zorvi::diag
