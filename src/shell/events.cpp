/*
 * Checks event names before handing events to the application, either for all targets or for one
 * labelled target; a bad name comes back as an error and nothing is emitted.
 */
#include "shell/events.h"

#include "base/strcat.h"

namespace zorvi::shell {

bool is_valid_event_name(std::string_view name) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> emit_event(platform::App& app, std::string_view name, const platform::Json& payload) {
  if (!is_valid_event_name(name)) return std::unexpected(base::fmt(kBadEventName, name));
  app.emit(platform::EventTarget::all(), name, payload);
  return {};
}

std::expected<void, std::string> emit_event_to(platform::App& app, std::string_view label, std::string_view name,
                                               const platform::Json& payload) {
  if (!is_valid_event_name(name)) return std::unexpected(base::fmt(kBadEventName, name));
  app.emit(platform::EventTarget::to(std::string(label)), name, payload);
  return {};
}

}  // namespace zorvi::shell
