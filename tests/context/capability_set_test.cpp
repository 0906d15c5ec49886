/*
 * Checks the built capability set and the call decisions made from it. The first tests pin the
 * table itself: its commands, grants, scope ids and scope entries. The later ones parse built-in
 * command names and run decide_call and resolve_command_access against that table. All of them
 * read one shared set from caps(), and the test that needs denials or remote grants changes a
 * copy. Because the totals, ids and grant order are written out here, one edited capability can
 * fail several tests at once.
 */
#include "context/capability_set.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "context/command_decision.h"

namespace zorvi::context {
namespace {

// Built on the first call and kept for the whole process. If building fails, the failure is
// recorded in whichever test called first, and every test then runs against an empty set.
const CapabilitySet& caps() {
  static const CapabilitySet set = [] {
    auto built = build_capability_set();
    // The streamed built.error() is evaluated only when the check fails, that is, only when there
    // is an error to read.
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(*built) : CapabilitySet{};
  }();
  return set;
}

TEST(CapabilitySet, HoldsThe155CommandsByService) {
  const CapabilitySet& set = caps();
  // The map is keyed by full command name, so a command granted to several windows counts once.
  // The per-service counts below add up to the same 155.
  EXPECT_EQ(set.allowed.size(), 155u);
  EXPECT_TRUE(set.denied.empty());
  // While this flag is off, decide_call admits application commands from local windows without any
  // grant; the App rows of DecideCall depend on that.
  EXPECT_FALSE(set.application_commands);

  std::map<std::string, int> by_service;
  for (const auto& [name, grants] : set.allowed) {
    auto parsed = parse_builtin_command(name);
    // Must stop the test on failure, because the following lines read through parsed.
    ASSERT_TRUE(parsed) << name;
    EXPECT_FALSE(parsed->command.empty()) << name;
    EXPECT_FALSE(grants.empty()) << name;
    ++by_service[std::string(parsed->service)];
  }
  // Comparing whole maps also catches a service that is missing or was added, which separate
  // lookups could overlook.
  EXPECT_EQ(by_service, (std::map<std::string, int>{
                            {"app", 8}, {"clipboard-manager", 1}, {"deep-link", 1}, {"dialog", 3}, {"event", 4},
                            {"fs", 14}, {"image", 5}, {"menu", 22}, {"notifications", 21}, {"opener", 3},
                            {"path", 8}, {"process", 2}, {"resources", 1}, {"tray", 12}, {"updater", 4},
                            {"webview", 5}, {"window", 41}}));
}

// The commands each capability may call, and how many grants and scopes stand behind them.
TEST(CapabilitySet, CapabilitiesHoldTheCoreSetAndTheirOwnCommands) {
  // Keyed by window pattern, which stands for the capability. The inner set counts a command once
  // even if a capability grants it twice, while grants_total counts both grants.
  std::map<std::string, std::set<std::string>> by_capability;
  std::size_t grants_total = 0, scoped = 0;
  for (const auto& [name, grants] : caps().allowed) {
    for (const CommandGrant& g : grants) {
      // Having exactly one pattern per grant is what lets windows[0] identify the capability in
      // the rest of this test.
      ASSERT_EQ(g.windows.size(), 1u) << name;
      EXPECT_TRUE(g.webviews.empty()) << name;
      EXPECT_EQ(g.origin.kind, CallOrigin::Kind::Local) << name;
      by_capability[g.windows[0].pattern()].insert(name);
      ++grants_total;
      if (g.scope_id) ++scoped;
    }
  }
  // All five capabilities share a core of 92 commands; the second number is what each adds, so
  // main holds 152 and launcher 93.
  EXPECT_EQ(by_capability["main"].size(), 92u + 60u);
  EXPECT_EQ(by_capability["launcher"].size(), 92u + 1u);
  EXPECT_EQ(by_capability["meeting-prompt"].size(), 92u + 7u);
  EXPECT_EQ(by_capability["recorder-pill"].size(), 92u + 12u);
  EXPECT_EQ(by_capability["reminder-*"].size(), 92u + 3u);
  // The lookups above insert a pattern that is absent, so a renamed capability would leave six
  // entries here instead of five.
  EXPECT_EQ(by_capability.size(), 5u);
  // One grant per capability and command, and two for the main window's fs open.
  EXPECT_EQ(grants_total, 92u * 5 + 60 + 1 + 7 + 12 + 3 + 1);
  // Of the 544 grants only 19 carry a scope id, and the set has 15 scopes, so some scopes serve
  // more than one grant.
  EXPECT_EQ(scoped, 19u);

  const auto& open = caps().allowed.at("plugin:fs|open");
  // The main window reaches this command through two grants with different scopes, which is the
  // extra 1 in the total above. A call from main is therefore checked against scopes 5 and 9
  // together.
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].windows[0].pattern(), "main");
  EXPECT_EQ(open[0].scope_id, 5u);
  EXPECT_EQ(open[1].windows[0].pattern(), "main");
  EXPECT_EQ(open[1].scope_id, 9u);
  EXPECT_EQ(open[2].windows[0].pattern(), "recorder-pill");
  EXPECT_EQ(open[2].scope_id, 14u);

  // Grants of a core command stand in capability order.
  const auto& title = caps().allowed.at("plugin:window|title");
  std::vector<std::string> order;
  for (const CommandGrant& g : title) order.push_back(g.windows[0].pattern());
  // Callers index into grant lists, as the tests below do with grants[0] and main_open[1], so the
  // order is part of what has to stay stable.
  EXPECT_EQ(order, (std::vector<std::string>{"main", "launcher", "meeting-prompt", "recorder-pill", "reminder-*"}));
}

// Compares scope entries as dumped JSON text in their stored order, so a renamed key or two
// swapped entries fail as surely as a changed path.
TEST(CapabilitySet, ScopesOneToFifteenAndTheOpenerScope) {
  const CapabilitySet& set = caps();
  ASSERT_EQ(set.command_scopes.size(), 15u);
  // Returns the allow entries of one scope as text and also checks that the scope denies nothing.
  // An unknown id makes at() throw, so it cannot pass for an empty list.
  auto allow = [&](std::uint64_t id) {
    std::vector<std::string> out;
    for (const auto& e : set.command_scopes.at(id).allow) out.push_back(e.dump());
    EXPECT_TRUE(set.command_scopes.at(id).deny.empty());
    return out;
  };
  using V = std::vector<std::string>;
  // The three shapes differ in reach: dir covers the folder and its direct entries, any covers
  // every depth below but not the folder, and entries lists direct and deeper entries, again
  // without the folder itself.
  const V dir = {R"({"path":"$APPCACHE/recordings"})", R"({"path":"$APPCACHE/recordings/*"})"};
  const V any = {R"({"path":"$APPCACHE/recordings/**"})"};
  const V entries = {R"({"path":"$APPCACHE/recordings/*"})", R"({"path":"$APPCACHE/recordings/**"})"};
  EXPECT_EQ(allow(1), (V{R"({"url":"x-apple.systempreferences:*"})"}));
  EXPECT_EQ(allow(2), (V{R"({"path":"$HOME"})", R"({"path":"$HOME/**"})"}));
  EXPECT_EQ(allow(3), dir);
  EXPECT_EQ(allow(4), any);
  // Together with the four single checks above, these three loops cover ids 1 to 15 with no gap:
  // six ids here, then two, then three.
  for (std::uint64_t id : {5, 6, 7, 12, 14, 15}) EXPECT_EQ(allow(id), entries) << id;
  for (std::uint64_t id : {8, 13}) EXPECT_EQ(allow(id), dir) << id;
  for (std::uint64_t id : {9, 10, 11}) EXPECT_EQ(allow(id), any) << id;

  // Global scopes are keyed by service name instead of scope id and add to the scope of the
  // command. That is why the main window's open_url, whose own scope 1 holds a single settings
  // pattern, also accepts https addresses.
  ASSERT_EQ(set.global_scopes.size(), 1u);
  V opener;
  for (const auto& e : set.global_scopes.at("opener").allow) opener.push_back(e.dump());
  EXPECT_EQ(opener, (V{R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                       R"({"url":"https://*"})"}));
}

// The exact, case-sensitive prefix "plugin:" alone makes a name built-in. The rest is split at
// "|", a missing part becomes empty, and a third part is dropped, so "plugin:fs|read_file|extra"
// gives fs and read_file. Parsing such a name is not admission: decide_call refuses
// "plugin:fs|read_file|more" although its first two parts name a granted command.
TEST(ParseBuiltinCommand, SplitsServiceAndCommand) {
  struct Case {
    const char* name;
    bool builtin;
    const char* service;
    const char* command;
  };
  for (const Case& c : {Case{"plugin:window|close", true, "window", "close"},
                        Case{"plugin:fs|read_file|extra", true, "fs", "read_file"},
                        Case{"plugin:fs|", true, "fs", ""},
                        Case{"plugin:window", true, "window", ""},
                        Case{"plugin:", true, "", ""},
                        Case{"plugin:|x", true, "", "x"},
                        Case{"launcher_hide", false, "", ""},
                        Case{"Plugin:window|close", false, "", ""},
                        Case{"", false, "", ""}}) {
    auto parsed = parse_builtin_command(c.name);
    ASSERT_EQ(parsed.has_value(), c.builtin) << c.name;
    // Rows that are not built-in have no parts to compare; their empty strings only fill the
    // struct.
    if (parsed) {
      EXPECT_EQ(parsed->service, c.service) << c.name;
      EXPECT_EQ(parsed->command, c.command) << c.name;
    }
  }
}

// One value for each alternative of CallDecision that the table below tells apart.
enum class Outcome { App, Fetch, Builtin, Refused };

// One row of the table: who calls what, from which kind of origin, and the expected decision.
struct Call {
  const char* name;
  const char* window;
  bool remote;
  Outcome outcome;
  // A Builtin row that leaves this out asserts that its first grant has no scope, as for fs|fstat.
  // Other outcomes do not compare it.
  std::optional<std::uint64_t> scope = std::nullopt;  // of the first admitting grant
};

// Covers the decision from both sides: each group pairs calls that a rule admits with near misses
// that it refuses, such as "reminder-42" and "Reminder-42".
TEST(DecideCall, AdmitsAndRefusesPerWindowAndOrigin) {
  const std::vector<Call> calls = {
      // Reminder globs: "reminder-" alone and with any id; case-sensitive.
      {"plugin:window|close", "reminder-", false, Outcome::Builtin},
      {"plugin:window|close", "reminder-42", false, Outcome::Builtin},
      {"plugin:window|close", "reminder-a-b-c", false, Outcome::Builtin},
      {"plugin:window|close", "Reminder-42", false, Outcome::Refused},
      {"plugin:window|title", "Reminder-42", false, Outcome::Refused},
      {"plugin:opener|open_url", "reminder-7", false, Outcome::Builtin},
      {"plugin:opener|open_path", "reminder-7", false, Outcome::Refused},
      // An unknown label: no built-in command, not even a core one; every application command.
      {"plugin:window|title", "settings", false, Outcome::Refused},
      {"plugin:event|listen", "settings", false, Outcome::Refused},
      {"get_platform_info", "settings", false, Outcome::App},
      {"task_delete", "", false, Outcome::App},
      // window|close: not for the main window, for the small ones.
      {"plugin:window|close", "main", false, Outcome::Refused},
      {"plugin:window|close", "meeting-prompt", false, Outcome::Builtin},
      {"plugin:window|close", "recorder-pill", false, Outcome::Builtin},
      // The launcher may hide itself and nothing more of the window service's operations.
      {"plugin:window|show", "launcher", false, Outcome::Refused},
      {"plugin:window|hide", "launcher", false, Outcome::Builtin},
      {"plugin:event|listen", "launcher", false, Outcome::Builtin},
      // File-system grants of the recorder pill.
      {"plugin:fs|read_file", "recorder-pill", false, Outcome::Refused},
      {"plugin:fs|write_text_file", "recorder-pill", false, Outcome::Builtin, 15},
      {"plugin:fs|mkdir", "recorder-pill", false, Outcome::Builtin, 13},
      {"plugin:fs|read_file", "main", false, Outcome::Builtin, 6},
      {"plugin:fs|read_dir", "main", false, Outcome::Builtin, 3},
      {"plugin:fs|fstat", "main", false, Outcome::Builtin},
      {"plugin:fs|write_file", "launcher", false, Outcome::Refused},
      {"plugin:opener|open_url", "main", false, Outcome::Builtin, 1},
      // Malformed or unknown built-in names are refused before any service is looked up.
      {"plugin:window", "main", false, Outcome::Refused},
      {"plugin:", "main", false, Outcome::Refused},
      {"plugin:nosuch|thing", "main", false, Outcome::Refused},
      {"plugin:fs|read_file|more", "main", false, Outcome::Refused},
      {"plugin:window|nosuch", "main", false, Outcome::Refused},
      {"plugin:global-shortcut|register", "main", false, Outcome::Refused},
      {"plugin:autostart|enable", "main", false, Outcome::Refused},
      // Remote pages: everything refused, application commands included.
      {"launcher_hide", "launcher", true, Outcome::Refused},
      {"get_platform_info", "main", true, Outcome::Refused},
      {"plugin:event|listen", "main", true, Outcome::Refused},
      {"plugin:window|close", "reminder-1", true, Outcome::Refused},
      // The channel's data fetch passes from every window and origin.
      {kChannelFetchCommand.data(), "main", false, Outcome::Fetch},
      {kChannelFetchCommand.data(), "settings", false, Outcome::Fetch},
      {kChannelFetchCommand.data(), "main", true, Outcome::Fetch},
      {kChannelFetchCommand.data(), "", true, Outcome::Fetch},
  };
  for (const Call& c : calls) {
    // Every grant in the built set is for a local origin, so the remote rows do not depend on
    // which address is used here.
    CallOrigin origin = c.remote ? CallOrigin::remote("https://evil.example/page") : CallOrigin::local();
    CallDecision d = decide_call(caps(), c.name, c.window, c.window, origin);
    std::string what = std::string(c.name) + " from " + c.window + (c.remote ? " (remote)" : "");
    switch (c.outcome) {
      case Outcome::App:
        EXPECT_TRUE(std::holds_alternative<decision::ApplicationCommand>(d)) << what;
        break;
      case Outcome::Fetch:
        EXPECT_TRUE(std::holds_alternative<decision::ChannelFetch>(d)) << what;
        break;
      // The braces give the variables declared here their own scope; without them the jump to the
      // next case label would not compile.
      case Outcome::Builtin: {
        const auto* b = std::get_if<decision::Builtin>(&d);
        // get_if gives null for any other alternative, so the test has to stop before reading
        // through b. The remaining rows are then not checked.
        ASSERT_NE(b, nullptr) << what;
        auto parsed = parse_builtin_command(c.name);
        EXPECT_EQ(b->service, parsed->service) << what;
        EXPECT_EQ(b->command, parsed->command) << what;
        ASSERT_FALSE(b->grants.empty()) << what;
        EXPECT_EQ(b->grants[0]->scope_id, c.scope) << what;
        break;
      }
      case Outcome::Refused: {
        const auto* r = std::get_if<decision::Refused>(&d);
        ASSERT_NE(r, nullptr) << what;
        // One text serves every kind of refusal: a malformed name, a window without the grant and
        // a remote origin all read the same.
        EXPECT_EQ(r->message, "Command " + std::string(c.name) + " not allowed by ACL") << what;
        break;
      }
    }
  }
}

// Filters the three grants of one command by caller: main keeps two in their stored order, the
// recorder pill keeps one, and the launcher keeps none.
TEST(ResolveCommandAccess, KeepsOnlyTheGrantsNamingTheCaller) {
  auto main_open = resolve_command_access(caps(), "plugin:fs|open", "main", "main", CallOrigin::local());
  ASSERT_EQ(main_open.size(), 2u);
  EXPECT_EQ(main_open[0]->scope_id, 5u);
  EXPECT_EQ(main_open[1]->scope_id, 9u);
  auto pill_open = resolve_command_access(caps(), "plugin:fs|open", "recorder-pill", "recorder-pill", CallOrigin::local());
  ASSERT_EQ(pill_open.size(), 1u);
  EXPECT_EQ(pill_open[0]->scope_id, 14u);
  EXPECT_TRUE(resolve_command_access(caps(), "plugin:fs|open", "launcher", "launcher", CallOrigin::local()).empty());
  // Matching labels are not enough: the origin has to fit the grant as well.
  EXPECT_TRUE(resolve_command_access(caps(), "plugin:fs|open", "main", "main", CallOrigin::remote("https://x")).empty());
  // The webview label names the caller too.
  EXPECT_EQ(resolve_command_access(caps(), "plugin:window|title", "other", "main", CallOrigin::local()).size(), 0u);
}

// The built set has neither denials nor remote grants, so these rules can only be exercised on a
// modified set.
TEST(ResolveCommandAccess, DeniedAndRemoteGrantsWhenASetHasThem) {
  // A copy, because caps() is shared with the other tests.
  CapabilitySet set = caps();
  // The same grants now stand in both maps, so main matches an allowed and a denied entry at once,
  // and the denial has to win.
  set.denied["plugin:window|title"] = set.allowed.at("plugin:window|title");
  EXPECT_TRUE(resolve_command_access(set, "plugin:window|title", "main", "main", CallOrigin::local()).empty());

  CommandGrant remote;
  remote.windows.push_back(*LabelGlob::compile("main"));
  // For a remote grant the second member is an address pattern: the page under docs.example fits
  // it, the one under other.example does not.
  remote.origin = GrantOrigin{CallOrigin::Kind::Remote, "https://docs.example/*"};
  set.allowed["plugin:window|show"].push_back(remote);
  // The main window also has a local grant for this command, so a result of 1 and not 2 shows that
  // local grants do not admit a remote page.
  EXPECT_EQ(resolve_command_access(set, "plugin:window|show", "main", "main",
                                   CallOrigin::remote("https://docs.example/a")).size(), 1u);
  EXPECT_TRUE(resolve_command_access(set, "plugin:window|show", "main", "main",
                                     CallOrigin::remote("https://other.example/a")).empty());
  // A local call gets the local grant only.
  EXPECT_EQ(resolve_command_access(set, "plugin:window|show", "main", "main", CallOrigin::local()).size(), 1u);

  // With application commands in the set, a local call of one consults it.
  set.application_commands = true;
  // This command has no grant in the set. With the flag off the same local call is admitted, as
  // DecideCall shows.
  EXPECT_TRUE(std::holds_alternative<decision::Refused>(
      decide_call(set, "get_platform_info", "main", "main", CallOrigin::local())));
}

}  // namespace
}  // namespace zorvi::context
