/*
 * Turns an event into the JSON object that the error-tracking service takes. event_to_json builds
 * it from the top down, with frames_to_json for stack traces, timestamp_text for times and
 * event_level_text for levels. Unset optionals and empty top-level collections are left out
 * instead of being sent as null. No state is kept here and the event is not changed.
 */
#include "diagnostics/error_event.h"

namespace zorvi::diag {
namespace {

// Keeps the order of `frames`, outermost call first, which is the order the service expects. An
// empty list still gives an object with an empty "frames" array, so a trace that is set but empty
// is sent.
base::Json frames_to_json(const std::vector<StackFrame>& frames) {
  base::Json list = base::Json::array();
  for (const StackFrame& f : frames) {
    base::Json frame = base::Json::object();
    if (f.function) frame["function"] = *f.function;
    if (f.package) frame["package"] = *f.package;
    if (f.filename) frame["filename"] = *f.filename;
    if (f.instruction_addr) frame["instruction_addr"] = *f.instruction_addr;
    if (f.in_app) frame["in_app"] = *f.in_app;
    list.push_back(std::move(frame));
  }
  return base::Json{{"frames", std::move(list)}};
}

std::string timestamp_text(base::SystemTime time) { return base::format_rfc3339(time, base::FractionDigits::Auto, true); }

}  // namespace

std::string_view event_level_text(EventLevel level) {
  switch (level) {
    case EventLevel::Debug: return "debug";
    case EventLevel::Info: return "info";
    case EventLevel::Warning: return "warning";
    case EventLevel::Error: return "error";
    case EventLevel::Fatal: return "fatal";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, so a compiler
  // can warn when a new level is missing above.
  return "error";
}

// A trace that is set but empty counts as present. ErrorTrackingClient::capture_event attaches the
// calling thread's stack only when this is false.
bool Event::has_stacktrace() const {
  if (stacktrace) return true;
  for (const ExceptionInfo& e : exceptions) {
    if (e.stacktrace) return true;
  }
  for (const ThreadInfo& t : threads) {
    if (t.stacktrace) return true;
  }
  return false;
}

base::Json event_to_json(const Event& event) {
  base::Json out = base::Json::object();
  out["event_id"] = event.event_id;
  if (event.timestamp) out["timestamp"] = timestamp_text(*event.timestamp);
  out["platform"] = "native";
  out["level"] = std::string(event_level_text(event.level));
  if (event.message) out["message"] = base::Json{{"formatted", *event.message}};
  if (event.environment) out["environment"] = *event.environment;
  if (event.release) out["release"] = *event.release;
  if (!event.exceptions.empty()) {
    base::Json values = base::Json::array();
    for (const ExceptionInfo& e : event.exceptions) {
      base::Json item = base::Json::object();
      item["type"] = e.type;
      if (e.value) item["value"] = *e.value;
      if (e.mechanism) {
        base::Json mechanism{{"type", e.mechanism->type}};
        // Left out when unset, so that "not stated" stays distinct from false.
        if (e.mechanism->handled) mechanism["handled"] = *e.mechanism->handled;
        item["mechanism"] = std::move(mechanism);
      }
      if (e.stacktrace) item["stacktrace"] = frames_to_json(*e.stacktrace);
      values.push_back(std::move(item));
    }
    out["exception"] = base::Json{{"values", std::move(values)}};
  }
  if (event.user) {
    // The id is written after the further fields and replaces an "id" among them: {"id": "a",
    // "plan": "x"} with id "b" gives {"id": "b", "plan": "x"}. When `other` is not an object, its
    // content is dropped.
    base::Json user = event.user->other.is_object() ? event.user->other : base::Json::object();
    if (event.user->id) user["id"] = *event.user->id;
    out["user"] = std::move(user);
  }
  if (!event.tags.empty()) out["tags"] = event.tags;
  if (!event.extra.empty()) out["extra"] = event.extra;
  if (!event.fingerprint.empty()) out["fingerprint"] = event.fingerprint;
  if (!event.breadcrumbs.empty()) {
    base::Json values = base::Json::array();
    for (const Breadcrumb& b : event.breadcrumbs) {
      base::Json item{{"timestamp", timestamp_text(b.timestamp)}, {"level", std::string(event_level_text(b.level))}};
      if (b.message) item["message"] = *b.message;
      if (b.category) item["category"] = *b.category;
      values.push_back(std::move(item));
    }
    out["breadcrumbs"] = base::Json{{"values", std::move(values)}};
  }
  if (event.stacktrace) out["stacktrace"] = frames_to_json(*event.stacktrace);
  if (!event.threads.empty()) {
    base::Json values = base::Json::array();
    for (const ThreadInfo& t : event.threads) {
      base::Json item{{"id", t.id}, {"current", t.current}};
      if (t.name) item["name"] = *t.name;
      if (t.stacktrace) item["stacktrace"] = frames_to_json(*t.stacktrace);
      values.push_back(std::move(item));
    }
    out["threads"] = base::Json{{"values", std::move(values)}};
  }
  if (!event.contexts.empty()) out["contexts"] = event.contexts;
  return out;
}

}  // namespace zorvi::diag
