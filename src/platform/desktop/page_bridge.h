#pragma once
// The scripts the backend runs in its pages: the bootstrap that gives a page the command channel
// (its invocation key and the transport), and the delivery of one event to a page's listeners.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace zorvi::platform::desktop {

// The page's handle on the channel; the front end's own client library builds on it.
inline constexpr std::string_view kPageInternals = "__ZORVI_INTERNALS__";

// Runs before any script of the page. Defines window.__ZORVI_INTERNALS__ with the key, the
// window's label, `invoke(name, args, options)` (a Promise; raw bodies as ArrayBuffer or typed
// array, with `options.headers`) and the event dispatcher that deliveries call.
std::string bootstrap_script(std::string_view invoke_key, std::string_view window_label);

// The body of a function that calls the dispatcher with the event, for the listener ids it is
// given as its argument `ids`. One text serves every page the event reaches.
std::string event_delivery_body(std::string_view name, std::string_view payload_json);

// The name of that argument.
inline constexpr const char* kDeliveryIds = "ids";

}  // namespace zorvi::platform::desktop
