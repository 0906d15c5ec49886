#pragma once
#include <span>
#include <vector>

#include "diagnostics/error_event.h"

namespace zorvi::diag {

// The calling thread's stack, outermost call first, without the error-tracking client's own
// frames. Library names are file names only, never folders.
std::vector<StackFrame> capture_current_stack();

// One frame per address, in the given order: the executable's functions named from its symbol
// table, every other object's as dladdr names them.
std::vector<StackFrame> describe_frames(std::span<void* const> addresses);

}  // namespace zorvi::diag
