// Shell commands whose bodies are not in this build yet. Each reads its arguments and states as
// the finished command will, then says the feature is not available. Delete a function here when
// its real body lands.
#include <string>

#include "shell/arguments.h"
#include "shell/command_handlers.h"
#include "shell/record_reader.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;
using platform::Json;
using shell::borrow_state;
using shell::read_argument;
using shell::read_optional_argument;

}  // namespace zorvi::commands
