// The application's command table: every module's commands, each found by its exact name and
// nothing else.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/modules.h"
#include "shell/fake_app.h"
#include "support/command_call.h"

namespace zorvi::app {
namespace {

using shell::testing::FakeApp;
using testsupport::make_request;
using testsupport::ReplyBox;

const platform::CommandTable& table() { return app::modules().commands; }

// The table holds every module's commands, in module order, each with the handler of its kind.
TEST(CommandTable, HoldsEveryModulesCommandsWithTheirKinds) {
  std::vector<std::string> listed, in_table;
  for (const auto& module : app::modules().modules)
    for (const auto& entry : module.commands) listed.emplace_back(entry.name);
  std::size_t sync = 0, async = 0;
  for (const auto& entry : table().all()) {
    in_table.emplace_back(entry.name);
    if (entry.kind == platform::CommandKind::Sync) {
      ++sync;
      EXPECT_TRUE(entry.sync && !entry.async) << entry.name;
    } else {
      ++async;
      EXPECT_TRUE(entry.async && !entry.sync) << entry.name;
    }
  }
  EXPECT_EQ(in_table, listed);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), 113u);
  EXPECT_EQ(sync, 53u);
  EXPECT_EQ(async, 60u);
}

// Sync commands answer before dispatch returns, async ones from another thread afterwards; every
// one answers exactly once, whatever its arguments.
TEST(CommandTable, EveryCommandRunsThroughTheDispatcherAndAnswersOnce) {
  auto app = FakeApp::make();
  for (const auto& entry : table().all()) {
    SCOPED_TRACE(std::string(entry.name));
    ReplyBox box;
    auto request = make_request(std::string(entry.name), platform::Json::object(), box);
    ASSERT_TRUE(app::dispatch_command(*app, request));
    if (entry.kind == platform::CommandKind::Sync) {
      EXPECT_TRUE(box.answered());
    }
    box.wait();
    EXPECT_EQ(box.count(), 1u);
  }
}

// A command that cannot read an argument or a state says so under the name it was called by, as
// its readers take the name from the call.
TEST(CommandTable, ReadFailuresNameTheCommandThatWasCalled) {
  // The places the readers' texts name a command.
  const std::regex named(R"((?:for|on) command `([a-z_]+)`|command ([a-z_]+) (?:missing|expected))");
  auto app = FakeApp::make();
  std::size_t commands_named = 0;
  for (const auto& entry : table().all()) {
    SCOPED_TRACE(std::string(entry.name));
    auto result = testsupport::call_command(*app, table(), std::string(entry.name), platform::Json::object());
    ASSERT_TRUE(result.dispatched);
    if (result.ok() || !result.value().is_string()) continue;
    const std::string text = result.error();
    bool counted = false;
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      EXPECT_EQ((*it)[1].matched ? (*it)[1].str() : (*it)[2].str(), entry.name) << text;
      counted = true;
    }
    commands_named += counted ? 1 : 0;
  }
  // Most commands read something first that an empty call and a bare application lack.
  EXPECT_GT(commands_named, table().all().size() / 2);
}

TEST(CommandLookup, FindsEveryNameExactly) {
  for (const auto& entry : table().all()) {
    const platform::CommandEntry* found = table().find(entry.name);
    ASSERT_NE(found, nullptr) << entry.name;
    EXPECT_EQ(found->name, entry.name);
    EXPECT_EQ(found->sync, entry.sync);
    EXPECT_EQ(found->async, entry.async);
  }
}

TEST(CommandLookup, NearMissesAreNotCommands) {
  const std::string misses[] = {"Greet", "GREET", "greet ", " greet", "gree", "greeT", "greex", "greet\n",
                                 std::string("greet\0", 6), "task_delet", "task_deletee", "Task_delete",
                                 "task-delete", "tasks_lis", "plugin:greet", "set_meeting_detection_enablee", "",
                                 "get_platform_info "};
  auto app = FakeApp::make();
  for (const std::string& name : misses) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table().find(name), nullptr);
    ReplyBox box;
    auto request = make_request(name, platform::Json::object(), box);
    EXPECT_FALSE(app::dispatch_command(*app, request));
    // Left for the channel to answer, with the name as sent.
    EXPECT_FALSE(box.answered());
    EXPECT_FALSE(request.reply.answered());
    EXPECT_EQ(request.name, name);
  }
}

// Names outside 5..29 bytes meet an empty bucket: no comparison is made for them. Every other
// bucket holds exactly the names of its length.
TEST(CommandLookup, EachLengthHasOnlyItsOwnCandidates) {
  std::map<std::size_t, std::size_t> of_length;
  for (const auto& entry : table().all()) ++of_length[entry.name.size()];
  for (std::size_t length = 0; length <= 64; ++length) {
    if (length < 5 || length > 29) {
      EXPECT_TRUE(table().of_length(length).empty()) << length;
    }
    EXPECT_EQ(table().of_length(length).size(), of_length[length]) << length;
    for (const auto& entry : table().of_length(length)) EXPECT_EQ(entry.name.size(), length);
  }
  std::size_t total = 0;
  for (std::size_t length = 5; length <= 29; ++length) total += table().of_length(length).size();
  EXPECT_EQ(total, 113u);
  EXPECT_EQ(table().find(std::string(6, 'a')), nullptr);
  EXPECT_EQ(table().find("set_meeting_detection_enabled_"), nullptr);  // 30 bytes
}

}  // namespace
}  // namespace zorvi::app
