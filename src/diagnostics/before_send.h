#pragma once
#include "diagnostics/error_event.h"
#include "diagnostics/telemetry_user.h"

namespace zorvi::diag {

inline constexpr std::string_view kUserEmailHashField = "email_hash";
inline constexpr std::string_view kOrgIdTag = "orgId";

// Every event passes this before it is sent: the environment of the moment, the announced user,
// and redaction of its texts (message, exception values, breadcrumbs, tags and extras). It never
// discards an event.
Event before_send_event(Event event, const TelemetryIdentity& identity);
Event before_send_event(Event event);

}  // namespace zorvi::diag
