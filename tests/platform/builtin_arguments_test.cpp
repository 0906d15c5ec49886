// Every built-in service command with a wrongly typed, missing or null argument: each call is
// answered with the reader's text, and the channel answers the next call as usual.
#include <gtest/gtest.h>

#include <set>

#include "base/strcat.h"
#include "headless_fixture.h"
#include "platform/builtin_commands.h"
#include "platform/frontend_address.h"

namespace zorvi::platform {
namespace {

using testing::CapturedOutput;
using testing::make_headless;

// Runs the built-in commands on a headless app whose builder is left empty, so no application
// handler can answer in their place. The windows exist because a call names the window it comes
// from, and what it may do depends on that window's label.
class BuiltinArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = make_headless(AppBuilder{}, out);
    for (const char* label : {"main", "launcher", "reminder-7", "recorder-pill", "meeting-prompt"}) {
      WindowSpec window_spec;
      window_spec.label = label;
      window_spec.url = "index.html";
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
      // missing window.
      ASSERT_TRUE(app->create_window(window_spec).has_value());
    }
  }

  // Sends one call as if from a page in the given window and returns its answer, or nothing if
  // none came by the time the queue was drained. The callback refers to locals of this method, so
  // it must not be called after the return.
  std::optional<Reply> call(const std::string& name, const std::string& window, CommandBody body) {
    IncomingCall c;
    c.name = name;
    c.body = std::move(body);
    c.caller = Caller{window, window, std::string(kAppOrigin) + "/index.html"};
    std::optional<Reply> got;
    int answers = 0;
    app->channel().handle(std::move(c), [&](Reply r) {
      // Counted apart from the stored reply, because a second answer would overwrite the first and
      // leave no trace of it.
      ++answers;
      got = std::move(r);
    });
    // Work that the call queued gets to run here, so an answer that is not given inside handle
    // itself is still seen.
    app->drain();
    // Zero answers pass this check on purpose: the empty optional tells the test about silence,
    // and the test decides whether that is a failure.
    EXPECT_LE(answers, 1) << name;
    return got;
  }

  // Must stay above the app: members are destroyed in reverse order, so the app that was given
  // this object goes first.
  CapturedOutput out;
  std::shared_ptr<headless::HeadlessApp> app;
};

// Builds the outer sentence that argument errors share. The command is the short name without its
// plugin prefix: key `code` and command `exit` give "invalid args `code` for command `exit`: "
// followed by the detail.
std::string invalid(std::string_view key, std::string_view command, std::string_view detail) {
  return base::fmt(kInvalidArgs, key, command, detail);
}
// The inner text takes the command before the key, the reverse of the outer one, so the two
// argument orders must not be made alike.
std::string missing(std::string_view key, std::string_view command) {
  return invalid(key, command, base::fmt(kMissingKey, command, key));
}
// For example, type("eventId", "unlisten", "null", "u64") has the detail "invalid type: null,
// expected u64". The key is the top-level argument even when the wrong value lies deeper: a number
// at data.plainText.text is reported against `data`.
std::string type(std::string_view key, std::string_view command, std::string_view what, std::string_view expected) {
  return invalid(key, command, base::cat("invalid type: ", what, ", expected ", expected));
}

// One call that must fail, with the exact text it must fail with. The test compares the whole
// string, so a changed word in the reader's messages shows up here.
struct Case {
  std::string name;  // the full name as called
  // The label of the calling window. It has to be one that is granted the command, since otherwise
  // the answer would be the refusal of the grant and not the text about the argument.
  std::string window;
  // Written as braces around key and value pairs, which the JSON library turns into an object.
  // Arrays are spelled out with OrderedJson::array, so that they cannot be mistaken for such a
  // pair.
  OrderedJson args;
  std::string error;
};

// Lists the calls in two parts: rows written by hand where commands differ in their arguments,
// then loops for groups of commands that read the same first argument. Both the test of the
// answers and the test of the coverage build their data from it.
std::vector<Case> cases() {
  // Null is a type error and not a missing key, so the two have separate rows. A value of the
  // right kind but the wrong range has its own wording: -1 for an event id is an "invalid value",
  // and the exit codes 256 and -1 get a sentence about the range 0 to 255. Where two arguments are
  // needed, the row without one of them shows which key the error names.
  std::vector<Case> c = {
      // events
      {"plugin:event|listen", "main", OrderedJson::object(), missing("event", "listen")},
      {"plugin:event|listen", "main", {{"event", 5}}, type("event", "listen", "integer `5`", "a string")},
      {"plugin:event|listen", "main", {{"event", nullptr}}, type("event", "listen", "null", "a string")},
      {"plugin:event|unlisten", "main", {{"event", "a"}, {"eventId", "x"}},
       type("eventId", "unlisten", "string \"x\"", "u64")},
      {"plugin:event|unlisten", "main", {{"event", "a"}}, missing("eventId", "unlisten")},
      {"plugin:event|unlisten", "main", {{"event", "a"}, {"eventId", nullptr}}, type("eventId", "unlisten", "null", "u64")},
      {"plugin:event|unlisten", "main", {{"event", "a"}, {"eventId", -1}},
       invalid("eventId", "unlisten", "invalid value: integer `-1`, expected u64")},
      {"plugin:event|unlisten", "main", {{"eventId", 1}}, missing("event", "unlisten")},
      {"plugin:event|emit", "main", OrderedJson::object(), missing("event", "emit")},
      {"plugin:event|emit", "main", {{"event", OrderedJson::array({"x"})}}, type("event", "emit", "sequence", "a string")},
      {"plugin:event|emit_to", "main", {{"event", "a"}}, missing("target", "emit_to")},
      {"plugin:event|emit_to", "main", {{"target", 5}, {"event", "a"}}, type("target", "emit_to", "integer `5`", "a string")},
      {"plugin:event|emit_to", "main", {{"target", "main"}, {"event", nullptr}}, type("event", "emit_to", "null", "a string")},
      // window operations with values
      {"plugin:window|set_always_on_top", "recorder-pill", OrderedJson::object(), missing("value", "set_always_on_top")},
      {"plugin:window|set_always_on_top", "recorder-pill", {{"value", "yes"}},
       type("value", "set_always_on_top", "string \"yes\"", "a boolean")},
      {"plugin:window|set_always_on_top", "recorder-pill", {{"value", nullptr}}, type("value", "set_always_on_top", "null", "a boolean")},
      {"plugin:window|set_size", "main", {{"value", {{"width", "100"}, {"height", 1}}}},
       type("value", "set_size", "string \"100\"", "f64")},
      {"plugin:window|set_size", "main", {{"value", {{"width", 100}}}},
       invalid("value", "set_size", "missing field `height`")},
      {"plugin:window|set_size", "main", OrderedJson::object(), missing("value", "set_size")},
      {"plugin:window|set_size", "main", {{"value", nullptr}}, type("value", "set_size", "null", "struct Size")},
      {"plugin:window|set_min_size", "main", {{"value", "x"}}, type("value", "set_min_size", "string \"x\"", "struct Size")},
      {"plugin:window|set_min_size", "main", OrderedJson::object(), missing("value", "set_min_size")},
      {"plugin:window|set_position", "recorder-pill", {{"value", {{"x", "1"}, {"y", 2}}}},
       type("value", "set_position", "string \"1\"", "f64")},
      {"plugin:window|set_position", "recorder-pill", {{"value", nullptr}}, type("value", "set_position", "null", "struct Position")},
      // paths
      {"plugin:path|join", "main", OrderedJson::object(), missing("paths", "join")},
      {"plugin:path|join", "main", {{"paths", "a"}}, type("paths", "join", "string \"a\"", "a sequence")},
      {"plugin:path|join", "main", {{"paths", OrderedJson::array({1})}}, type("paths", "join", "integer `1`", "a string")},
      {"plugin:path|resolve", "main", {{"paths", nullptr}}, type("paths", "resolve", "null", "a sequence")},
      {"plugin:path|basename", "main", {{"path", "a"}, {"ext", 5}}, type("ext", "basename", "integer `5`", "a string")},
      {"plugin:path|resolve_directory", "main", OrderedJson::object(), missing("directory", "resolve_directory")},
      {"plugin:path|resolve_directory", "main", {{"directory", 5}},
       type("directory", "resolve_directory", "integer `5`", "a string")},
      {"plugin:path|resolve_directory", "main", {{"directory", "Home"}, {"path", true}},
       type("path", "resolve_directory", "boolean `true`", "a string")},
      // process
      {"plugin:process|exit", "main", {{"code", "x"}}, type("code", "exit", "string \"x\"", "i64")},
      {"plugin:process|exit", "main", OrderedJson::object(), missing("code", "exit")},
      {"plugin:process|exit", "main", {{"code", nullptr}}, type("code", "exit", "null", "i64")},
      {"plugin:process|exit", "main", {{"code", 1.5}}, type("code", "exit", "floating point `1.5`", "i64")},
      {"plugin:process|exit", "main", {{"code", 256}}, "the exit code 256 is outside the exit-status range 0 to 255"},
      {"plugin:process|exit", "main", {{"code", -1}}, "the exit code -1 is outside the exit-status range 0 to 255"},
      // clipboard
      {"plugin:clipboard-manager|write_text", "main", OrderedJson::object(), missing("text", "write_text")},
      {"plugin:clipboard-manager|write_text", "main", {{"text", 5}}, type("text", "write_text", "integer `5`", "a string")},
      {"plugin:clipboard-manager|write_text", "main", {{"data", {{"plainText", {{"text", 5}}}}}},
       type("data", "write_text", "integer `5`", "a string")},
      {"plugin:clipboard-manager|write_text", "main", {{"data", "x"}},
       type("data", "write_text", "string \"x\"", "struct ClipboardData")},
      // dialogs
      {"plugin:dialog|message", "main", OrderedJson::object(), missing("message", "message")},
      {"plugin:dialog|message", "main", {{"message", 5}}, type("message", "message", "integer `5`", "a string")},
      {"plugin:dialog|message", "main", {{"message", "m"}, {"title", 5}}, type("title", "message", "integer `5`", "a string")},
      {"plugin:dialog|message", "main", {{"message", "m"}, {"kind", false}},
       type("kind", "message", "boolean `false`", "a string")},
      {"plugin:dialog|message", "main", {{"message", "m"}, {"buttons", OrderedJson::object()}},
       type("buttons", "message", "map", "a string")},
      {"plugin:dialog|open", "main", {{"title", 5}}, type("title", "open", "integer `5`", "a string")},
      {"plugin:dialog|open", "main", {{"recursive", "yes"}}, type("recursive", "open", "string \"yes\"", "a boolean")},
      {"plugin:dialog|save", "main", {{"title", 5}}, type("title", "save", "integer `5`", "a string")},
      {"plugin:dialog|save", "main", {{"defaultPath", 5}}, type("defaultPath", "save", "integer `5`", "a string")},
      // notifications
      {"plugin:notifications|notify", "main", OrderedJson::object(), missing("title", "notify")},
      {"plugin:notifications|notify", "main", {{"title", 5}}, type("title", "notify", "integer `5`", "a string")},
      {"plugin:notifications|notify", "main", {{"title", "t"}, {"body", 5}}, type("body", "notify", "integer `5`", "a string")},
      {"plugin:notifications|notify", "main", {{"options", {{"title", 5}}}},
       type("options", "notify", "integer `5`", "a string")},
      {"plugin:notifications|notify", "main", {{"options", "x"}},
       type("options", "notify", "string \"x\"", "struct NotificationOptions")},
      {"plugin:notifications|show", "main", {{"title", nullptr}}, type("title", "show", "null", "a string")},
      // opener
      {"plugin:opener|open_url", "main", OrderedJson::object(), missing("url", "open_url")},
      {"plugin:opener|open_url", "main", {{"url", 5}}, type("url", "open_url", "integer `5`", "a string")},
      {"plugin:opener|open_url", "main", {{"url", "https://x.example"}, {"with", 5}},
       type("with", "open_url", "integer `5`", "a string")},
      {"plugin:opener|open_path", "main", OrderedJson::object(), missing("path", "open_path")},
      {"plugin:opener|open_path", "main", {{"path", nullptr}}, type("path", "open_path", "null", "a string")},
      {"plugin:opener|open_path", "main", {{"path", "/x"}, {"with", 5}}, type("with", "open_path", "integer `5`", "a string")},
      {"plugin:opener|reveal_item_in_dir", "main", OrderedJson::object(), missing("paths", "reveal_item_in_dir")},
      {"plugin:opener|reveal_item_in_dir", "main", {{"paths", "x"}},
       type("paths", "reveal_item_in_dir", "string \"x\"", "a sequence")},
      {"plugin:opener|reveal_item_in_dir", "main", {{"paths", OrderedJson::array({5})}},
       type("paths", "reveal_item_in_dir", "integer `5`", "a string")},
      {"plugin:opener|reveal_item_in_dir", "main", {{"path", 5}},
       type("path", "reveal_item_in_dir", "integer `5`", "a string")},
      // file system (the path is read first)
      {"plugin:fs|rename", "main", OrderedJson::object(), missing("oldPath", "rename")},
      {"plugin:fs|rename", "main", {{"oldPath", 5}}, type("oldPath", "rename", "integer `5`", "a string")},
  };
  // Commands whose only argument is the path.
  for (const char* command : {"normalize", "dirname", "basename", "extname", "is_absolute"}) {
    // The call needs the full name, while the expected text is built from the short one.
    std::string full = base::cat("plugin:path|", command);
    // Three rows for a command: key absent, value of the wrong type, value null. For normalize
    // they expect the missing-key text, "integer `5`" and "null", each reported against `path`.
    c.push_back({full, "main", OrderedJson::object(), missing("path", command)});
    c.push_back({full, "main", {{"path", 5}}, type("path", command, "integer `5`", "a string")});
    c.push_back({full, "main", {{"path", nullptr}}, type("path", command, "null", "a string")});
  }
  for (const char* command : {"read_text_file", "read_file", "write_text_file", "write_file", "read_dir", "mkdir",
                              "remove", "stat"}) {
    std::string full = base::cat("plugin:fs|", command);
    c.push_back({full, "main", OrderedJson::object(), missing("path", command)});
    // The writing commands are given no contents here, yet the error is expected to name `path`.
    // That holds as long as the path is read before the other arguments.
    c.push_back({full, "main", {{"path", 5}}, type("path", command, "integer `5`", "a string")});
    c.push_back({full, "main", {{"path", nullptr}}, type("path", command, "null", "a string")});
  }
  // Window commands take an optional `label` of the window to act on.
  for (const char* command : {"show", "hide", "close", "set_focus", "unminimize", "set_always_on_top", "set_size",
                              "set_min_size", "set_position", "is_visible", "is_focused", "is_minimized",
                              "is_always_on_top", "scale_factor", "title", "inner_size", "outer_size", "outer_position",
                              "inner_position", "current_monitor", "primary_monitor", "available_monitors"}) {
    // Made a std::string because == between two const char pointers would compare addresses and
    // not the letters.
    std::string command_name(command);
    // close, set_always_on_top and set_position are granted to the small windows only.
    std::string window = command_name == "close" || command_name == "set_always_on_top" || command_name == "set_position"
                             ? "recorder-pill"
                             : "main";
    // One row is enough, since leaving the label out is allowed. The setters get no `value`
    // either, so the expected text also fixes the order of reading: set_size with a label of 5
    // must complain about `label` before it misses `value`.
    c.push_back({base::cat("plugin:window|", command), window, {{"label", 5}},
                 type("label", command, "integer `5`", "a string")});
  }
  return c;
}

// Commands that read no argument at all: whatever their body holds, they answer.
const std::set<std::string> kWithoutArguments = {
    "app|version", "app|name", "app|identifier", "app|runtime_version", "app|supports_multiple_windows",
    "app|bundle_type", "webview|get_all_webviews", "window|get_all_windows", "deep-link|get_current",
    "notifications|is_permission_granted", "notifications|request_permission", "notifications|permission_state",
    "process|restart"};

// Every row runs against the same app, one after another. A bad call that was wrongly admitted,
// such as an exit or a close, could therefore disturb the rows after it as well as fail its own.
TEST_F(BuiltinArgumentsTest, EveryCommandAnswersTheReadersTextAndTheNextCallIsServed) {
  for (const auto& c : cases()) {
    // The command name alone would not identify a row, because several rows share it; the dumped
    // arguments tell them apart.
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto reply = call(c.name, c.window, c.args);
    // Stops the test here, since reading through an empty optional below would be undefined.
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok);
    // The comparison holds only when the reply is a JSON string with exactly this text.
    EXPECT_EQ(std::get<OrderedJson>(reply->value), c.error);
    // A harmless command without arguments, sent from the main window after each failure to show
    // that the channel still serves calls.
    auto next = call("plugin:app|version", "main", OrderedJson::object());
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->ok);
    // The version is written out, so this line has to change together with the version the app
    // reports.
    EXPECT_EQ(std::get<OrderedJson>(next->value), "0.88.17");
  }
}

// Keeps the table complete: a command added to one of the listed services fails here until it has
// a row in cases() or an entry in kWithoutArguments. A whole new service is noticed only once it
// is added to the list in this test.
TEST_F(BuiltinArgumentsTest, TheTableCoversEveryCommandOfEveryService) {
  std::set<std::string> covered;
  // Cutting the prefix brings both sides to one form: "plugin:fs|stat" becomes "fs|stat", which is
  // what the service name, a bar and the command give below. The set folds the several rows of a
  // command into one name.
  for (const auto& c : cases()) covered.insert(c.name.substr(std::string_view("plugin:").size()));
  for (auto service : {app_service(), clipboard_service(), deep_link_service(), dialog_service(), event_service(),
                       fs_service(), notification_service(), opener_service(), path_service(), process_service(),
                       webview_service(), window_service()}) {
    for (const auto& entry : service.commands) {
      std::string name = base::cat(service.name, "|", entry.command);
      SCOPED_TRACE(name);
      // Either list will do. An entry in the second one is a statement that the command reads
      // nothing from its body, so a command that gains an argument should move to the table.
      EXPECT_TRUE(covered.contains(name) || kWithoutArguments.contains(name));
    }
  }
}

TEST_F(BuiltinArgumentsTest, ARawByteBodyIsRefusedByTheReaderAndIgnoredWithoutArguments) {
  // Bytes are the other form a body can take besides JSON. A command that looks for a key reports
  // the kind of payload, in a text different from the one for a missing key.
  auto raw = call("plugin:fs|read_file", "main", Bytes{1, 2, 3});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<OrderedJson>(raw->value),
            invalid("path", "read_file", "command read_file expected a value for key path but the IPC call used a bytes payload"));
  // The same kind of body does no harm to a command that looks for no key.
  auto plain = call("plugin:app|identifier", "main", Bytes{1});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->ok);
  // A body that is not an object has no keys.
  auto array = call("plugin:event|listen", "main", OrderedJson::array({"x"}));
  ASSERT_TRUE(array.has_value());
  // The array does contain a string, but it is not taken as the first argument by position; the
  // error is the same as for an empty object.
  EXPECT_EQ(std::get<OrderedJson>(array->value), missing("event", "listen"));
}

}  // namespace
}  // namespace zorvi::platform
