// The event service: page listeners, and events a page sends to every window or to one.
#include "base/strcat.h"
#include "platform/builtins/builtin_call.h"
#include "platform/quoted_text.h"

namespace zorvi::platform {

namespace {

// Links arrive only from the system (a launch, a second launch); a page that could send their
// event could plant a sign-in token or a route of its choosing.
constexpr std::string_view kReservedPrefix = "deep-link://";
constexpr std::string_view kReservedEvent = "the event {} is sent only by the deep-link service";

// Reads and checks the event name; false when the call has been answered with the failure.
bool read_event_name(BuiltinCall& call, std::string& name) {
  auto read = read_argument<std::string>(call.request, call.command(), "event");
  if (!read) {
    call.reply().reject(read.error());
    return false;
  }
  if (read->empty() || !is_valid_event_name(*read)) {
    call.reply().reject(base::fmt(kBadEventName, quoted_excerpt(*read)));
    return false;
  }
  name = std::move(*read);
  return true;
}

bool refuse_reserved(BuiltinCall& call, const std::string& name) {
  if (!name.starts_with(kReservedPrefix)) return false;
  call.reply().reject(base::fmt(kReservedEvent, quoted_excerpt(name)));
  return true;
}

void listen(BuiltinCall& call) {
  std::string name;
  if (!read_event_name(call, name)) return;
  call.reply().resolve(call.bus.listen_page(call.request.caller.webview_label, std::move(name)));
}

void unlisten(BuiltinCall& call) {
  std::string name;
  if (!read_event_name(call, name)) return;
  ZORVI_BUILTIN_ARG(call, id, std::uint64_t, "eventId");
  call.bus.unlisten_page(call.request.caller.webview_label, id);
  call.reply().resolve(nullptr);
}

void emit(BuiltinCall& call) {
  std::string name;
  if (!read_event_name(call, name)) return;
  if (refuse_reserved(call, name)) return;
  ZORVI_BUILTIN_OPTIONAL_ARG(call, payload, OrderedJson, "payload");
  call.app.emit(EventTarget::all(), name, payload.value_or(OrderedJson(nullptr)));
  call.reply().resolve(nullptr);
}

void emit_to(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, target, std::string, "target");
  std::string name;
  if (!read_event_name(call, name)) return;
  if (refuse_reserved(call, name)) return;
  ZORVI_BUILTIN_OPTIONAL_ARG(call, payload, OrderedJson, "payload");
  call.app.emit(EventTarget::to(target), name, payload.value_or(OrderedJson(nullptr)));
  call.reply().resolve(nullptr);
}

constexpr BuiltinEntry kCommands[] = {
    {"emit", emit},
    {"emit_to", emit_to},
    {"listen", listen},
    {"unlisten", unlisten},
};

}  // namespace

BuiltinService event_service() { return {"event", kCommands}; }

}  // namespace zorvi::platform
