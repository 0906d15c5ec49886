#pragma once
#include "base/json.h"

namespace zorvi::platform {
// Values crossing the command channel and the event bus keep their declared key order; free-form
// values are base::Json, whose keys are sorted.
using base::OrderedJson;
}  // namespace zorvi::platform
