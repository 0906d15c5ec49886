// The telemetry commands, called as the dispatcher calls them.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/telemetry_user.h"
#include "shell/module.h"
#include "shell/fake_app.h"

namespace zorvi::diag {
namespace {

using platform::OrderedJson;
using shell::testing::FakeApp;
using shell::testing::ReplyBox;

using Handler = void (*)(platform::App&, platform::CommandRequest&);

platform::Reply call(Handler handler, std::string name, OrderedJson args) {
  auto app = FakeApp::make();
  ReplyBox box;
  auto request = shell::testing::make_request(std::move(name), std::move(args), box);
  handler(*app, request);
  EXPECT_EQ(box.count(), 1u);
  return box.wait();
}

struct TelemetryCommands : ::testing::Test {
  void TearDown() override {
    store_telemetry_user(std::nullopt);
    set_telemetry_dev_mode(false);
  }
  static platform::Reply set_user(OrderedJson args) { return call(commands::set_telemetry_user, "set_telemetry_user", args); }
  static platform::Reply set_dev(OrderedJson args) { return call(commands::set_telemetry_dev_mode, "set_telemetry_dev_mode", args); }
};

TEST_F(TelemetryCommands, SetUserStoresOrClears) {
  platform::Reply reply = set_user({{"userId", "u-1"}, {"emailHash", "h"}, {"orgId", "o"}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(std::get<OrderedJson>(reply.value), nullptr);
  auto user = telemetry_identity().current();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->userId, "u-1");
  EXPECT_EQ(user->emailHash, "h");
  EXPECT_EQ(user->orgId, "o");
  EXPECT_TRUE(wait_for_telemetry_user(std::chrono::nanoseconds(0)));

  for (OrderedJson args : {OrderedJson{{"emailHash", "h"}, {"orgId", "o"}}, OrderedJson{{"userId", nullptr}, {"orgId", "o"}}, OrderedJson::object()}) {
    set_user({{"userId", "again"}});
    EXPECT_TRUE(set_user(args).ok);
    EXPECT_FALSE(telemetry_identity().current()) << args.dump();
  }

  EXPECT_TRUE(set_user({{"userId", ""}}).ok);
  ASSERT_TRUE(telemetry_identity().current());
  EXPECT_EQ(telemetry_identity().current()->userId, "");
  EXPECT_FALSE(telemetry_identity().current()->emailHash);
}

TEST_F(TelemetryCommands, MistypedArgumentsChangeNothing) {
  set_user({{"userId", "kept"}});
  for (OrderedJson args : {OrderedJson{{"userId", 5}}, OrderedJson{{"userId", "new"}, {"emailHash", true}}, OrderedJson{{"userId", "new"}, {"orgId", 1}}}) {
    platform::Reply reply = set_user(args);
    EXPECT_FALSE(reply.ok) << args.dump();
    EXPECT_TRUE(std::get<OrderedJson>(reply.value).get<std::string>().starts_with("invalid args `"));
    EXPECT_EQ(telemetry_identity().current()->userId, "kept");
  }

  platform::Reply missing = set_dev(OrderedJson::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(std::get<OrderedJson>(missing.value),
            "invalid args `dev` for command `set_telemetry_dev_mode`: command set_telemetry_dev_mode missing required key dev");
  EXPECT_FALSE(set_dev({{"dev", "yes"}}).ok);
  EXPECT_FALSE(telemetry_dev_mode());
}

TEST_F(TelemetryCommands, DevModeSwitchesTheEnvironment) {
  EXPECT_TRUE(set_dev({{"dev", true}}).ok);
  EXPECT_TRUE(telemetry_dev_mode());
  EXPECT_TRUE(set_dev({{"dev", false}}).ok);
  EXPECT_FALSE(telemetry_dev_mode());
}

}  // namespace
}  // namespace zorvi::diag
