#pragma once
// Events from native code to the pages: to every window, or to the window with one label.
#include <expected>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/event_bus.h"
#include "platform/json.h"

namespace zorvi::platform {

// Both refuse a bad name with kBadEventName and send nothing; they never wait for the pages and
// may be called from any thread.
std::expected<void, std::string> emit_event(platform::App& app, std::string_view name, const platform::OrderedJson& payload);
std::expected<void, std::string> emit_event_to(platform::App& app, std::string_view label, std::string_view name,
                                               const platform::OrderedJson& payload);

}  // namespace zorvi::platform
