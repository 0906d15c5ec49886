#pragma once
// The body of the generic file command: the permit, the hold on the grant list, the payload
// reader and the operation for each name, and the reply envelope around the outcome.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/awaitable.h"
#include "files/file_access_state.h"
#include "files/file_command_error.h"
#include "platform/json.h"

namespace zorvi::files {

// The envelope; or, for an operation this build does not have yet, the sentence the call is
// refused with.
using FileCommandOutcome = std::expected<FileJson, std::string_view>;

base::Awaitable<FileCommandOutcome> execute_file_command(std::shared_ptr<FileAccessState> state, std::string name,
                                                         platform::OrderedJson payload);

}  // namespace zorvi::files
