#pragma once
// One error-tracking event as the client builds, changes and sends it.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace zorvi::diag {

enum class EventLevel { Debug, Info, Warning, Error, Fatal };
std::string_view event_level_text(EventLevel level);  // "debug", "info", "warning", "error", "fatal"

struct StackFrame {
  std::optional<std::string> function;
  std::optional<std::string> package;
  std::optional<std::string> filename;
  std::optional<std::string> instruction_addr;  // "0x..."
  std::optional<bool> in_app;
};

struct Mechanism {
  std::string type;
  std::optional<bool> handled;
};

struct ExceptionInfo {
  std::string type;
  std::optional<std::string> value;
  std::optional<Mechanism> mechanism;
  std::optional<std::vector<StackFrame>> stacktrace;  // outermost call first
};

struct EventUser {
  std::optional<std::string> id;
  base::Json other = base::Json::object();  // further fields, sent beside the id
};

struct Breadcrumb {
  base::SystemTime timestamp{};
  std::optional<std::string> message;
  std::optional<std::string> category;
  EventLevel level = EventLevel::Info;
};

struct ThreadInfo {
  std::string id;
  std::optional<std::string> name;
  bool current = false;
  std::optional<std::vector<StackFrame>> stacktrace;
};

struct Event {
  std::string event_id;  // 32 lower-case hexadecimal digits; the client fills it when empty
  std::optional<base::SystemTime> timestamp;
  EventLevel level = EventLevel::Error;
  std::optional<std::string> message;
  std::vector<ExceptionInfo> exceptions;
  std::optional<std::string> environment;
  std::optional<std::string> release;
  std::optional<EventUser> user;
  std::map<std::string, std::string> tags;
  base::Json extra = base::Json::object();
  std::vector<std::string> fingerprint;
  std::vector<Breadcrumb> breadcrumbs;
  std::optional<std::vector<StackFrame>> stacktrace;
  std::vector<ThreadInfo> threads;
  base::Json contexts = base::Json::object();

  // True when the event, one of its exceptions or one of its threads has a stack trace.
  bool has_stacktrace() const;
};

base::Json event_to_json(const Event& event);

}  // namespace zorvi::diag
