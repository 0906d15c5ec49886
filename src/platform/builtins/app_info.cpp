// The application-information service.
#include "context/app_context.h"
#include "platform/builtins/builtin_call.h"

namespace zorvi::platform {

namespace {

constexpr std::string_view kRuntimeVersion = "1.0.0";

const context::AppConfig& config(BuiltinCall& call) { return call.app.context().config; }

// An unset version or product name is answered as an empty string, not null, so the page gets a
// string either way.
void version(BuiltinCall& call) { call.reply().resolve(config(call).version.value_or("")); }
void name(BuiltinCall& call) { call.reply().resolve(config(call).product_name.value_or("")); }
void identifier(BuiltinCall& call) { call.reply().resolve(config(call).identifier); }
void runtime_version(BuiltinCall& call) { call.reply().resolve(std::string(kRuntimeVersion)); }
void supports_multiple_windows(BuiltinCall& call) { call.reply().resolve(true); }
// Answers null whatever the configuration holds.
void bundle_type(BuiltinCall& call) { call.reply().resolve(nullptr); }

// A handler can be reached only through its entry here: {"version", version} under the service
// name "app" becomes the table key ("app", "version").
constexpr BuiltinEntry kCommands[] = {
    {"bundle_type", bundle_type},
    {"identifier", identifier},
    {"name", name},
    {"runtime_version", runtime_version},
    {"supports_multiple_windows", supports_multiple_windows},
    {"version", version},
};

}  // namespace

BuiltinService app_service() { return {"app", kCommands}; }

}  // namespace zorvi::platform
