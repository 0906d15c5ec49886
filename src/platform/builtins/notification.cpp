// The notification service: permission is always granted; notices go to the desktop.
#include "platform/builtins/builtin_call.h"
#include "platform/record_reader.h"

namespace zorvi::platform {

namespace {

constexpr std::string_view kNoNotifications = "notifications are not available";

// Only body may be absent; it stays optional here and becomes text when the notice is shown.
struct NotificationOptions {
  std::string title;
  std::optional<std::string> body;
  static ReadResult<NotificationOptions> read_json(const OrderedJson& value) {
    static const auto reader = RecordReader<NotificationOptions>("NotificationOptions")
                                   .field("title", &NotificationOptions::title)
                                   .field("body", &NotificationOptions::body)
                                   .object_only();
    return reader.read(value);
  }
};

void is_permission_granted(BuiltinCall& call) { call.reply().resolve(true); }
// Answers permission_state and request_permission alike; it asks neither the user nor the
// notification service.
void granted(BuiltinCall& call) { call.reply().resolve("granted"); }

// The options come wrapped as {options: {...}} or flat.
void notify(BuiltinCall& call) {
  auto* notifications = call.app.services().notifications;
  // The permission commands don't look at the service, so its absence shows only here, before any
  // argument is read.
  if (!notifications) return call.reply().reject(kNoNotifications);
  ZORVI_BUILTIN_OPTIONAL_ARG(call, wrapped, NotificationOptions, "options");
  // Both forms fill this one record, so a single show call below serves them.
  NotificationOptions options;
  // The wrapped form wins: with options present, a flat title or body is not read. Without it,
  // title is required.
  if (wrapped) {
    options = std::move(*wrapped);
  } else {
    ZORVI_BUILTIN_ARG(call, title, std::string, "title");
    ZORVI_BUILTIN_OPTIONAL_ARG(call, body, std::string, "body");
    options = NotificationOptions{std::move(title), std::move(body)};
  }
  // A missing body becomes empty text: {title: "Done"} shows "Done" with "".
  answer_status(call.reply(), notifications->show(Notification{options.title, options.body.value_or("")}));
}

// notify and show are two names for the same handler.
constexpr BuiltinEntry kCommands[] = {
    {"is_permission_granted", is_permission_granted},
    {"notify", notify},
    {"permission_state", granted},
    {"request_permission", granted},
    {"show", notify},
};

}  // namespace

BuiltinService notification_service() { return {"notifications", kCommands}; }

}  // namespace zorvi::platform
