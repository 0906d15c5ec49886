/*
 * Completes an event and redacts its texts on the way out. The identity's values go in first and
 * redaction runs last, so the organisation tag added here is redacted like the tags that were
 * already present.
 */
#include "diagnostics/before_send.h"

#include "diagnostics/redact.h"

namespace zorvi::diag {
namespace {

// Replaces strings in place and descends into arrays and objects; numbers, booleans and null stay
// as they are. The loop visits values, so object keys are left alone.
void redact_json_texts(base::Json& value) {
  if (value.is_string()) {
    value = redact_text(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) redact_json_texts(item);
  }
}

}  // namespace

Event before_send_event(Event event, const TelemetryIdentity& identity) {
  event.environment = std::string(identity.dev_mode() ? kEnvironmentStaging : kEnvironmentProduction);

  // With nobody announced, a user the event already carries stays.
  if (std::optional<TelemetryUser> user = identity.current()) {
    EventUser event_user;
    event_user.id = user->userId;
    if (user->emailHash) event_user.other[std::string(kUserEmailHashField)] = *user->emailHash;
    event.user = std::move(event_user);
    if (user->orgId) event.tags[std::string(kOrgIdTag)] = *user->orgId;
  }

  if (event.message) event.message = redact_text(*event.message);
  for (ExceptionInfo& e : event.exceptions) {
    if (e.value) e.value = redact_text(*e.value);
  }
  for (Breadcrumb& b : event.breadcrumbs) {
    if (b.message) b.message = redact_text(*b.message);
  }
  // Tags and extras carry texts from anywhere too.
  for (auto& [name, value] : event.tags) value = redact_text(value);
  redact_json_texts(event.extra);
  return event;
}

Event before_send_event(Event event) { return before_send_event(std::move(event), telemetry_identity()); }

}  // namespace zorvi::diag
