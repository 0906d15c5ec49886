/*
 * Checks an event's name, then passes it to the application's emit, aimed at every page or at one
 * label.
 */
#include "platform/events.h"

#include "base/strcat.h"

namespace zorvi::platform {


std::expected<void, std::string> emit_event(platform::App& app, std::string_view name, const platform::OrderedJson& payload) {
  if (!is_valid_event_name(name)) return std::unexpected(base::fmt(kBadEventName, name));
  app.emit(platform::EventTarget::all(), name, payload);
  return {};
}

std::expected<void, std::string> emit_event_to(platform::App& app, std::string_view label, std::string_view name,
                                               const platform::OrderedJson& payload) {
  // Success means only that the name was valid, not that a page has this label or is listening.
  if (!is_valid_event_name(name)) return std::unexpected(base::fmt(kBadEventName, name));
  app.emit(platform::EventTarget::to(std::string(label)), name, payload);
  return {};
}

}  // namespace zorvi::platform
