#pragma once
#include <nlohmann/json.hpp>

namespace zorvi::platform {
// Values crossing the command channel and the event bus keep their declared key order.
using Json = nlohmann::ordered_json;
}  // namespace zorvi::platform
