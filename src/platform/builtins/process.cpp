// The process service: exit with a code, restart.
#include "base/strcat.h"
#include "platform/builtins/builtin_call.h"

namespace zorvi::platform {

namespace {

// A process reports 0 to 255 to its parent; anything else would be cut to its low byte.
constexpr std::int64_t kMaxExitStatus = 255;
constexpr std::string_view kExitCodeOutOfRange = "the exit code {} is outside the exit-status range 0 to 255";

void exit(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, code, std::int64_t, "code");
  if (code < 0 || code > kMaxExitStatus) return call.reply().reject(base::fmt(kExitCodeOutOfRange, code));
  call.reply().resolve(nullptr);
  call.app.exit(static_cast<int>(code));
}

void restart(BuiltinCall& call) {
  call.reply().resolve(nullptr);
  call.app.restart();
}

constexpr BuiltinEntry kCommands[] = {
    {"exit", exit},
    {"restart", restart},
};

}  // namespace

BuiltinService process_service() { return {"process", kCommands}; }

}  // namespace zorvi::platform
