// The meeting windows of the whole client as a black box: a scripted monitor, the commands
// invoked from the main page, the windows read back through the control protocol.
#include <gtest/gtest.h>

#include <thread>

#include "app/headless_process.h"

namespace zorvi::meetings {
namespace {

using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

// Each test owns one client for its whole length. Commands go through invoke() and request(), and
// their effect is read back through window(), so the checks rest on what the client reports about
// its windows and not on the command's answer alone.
class HeadlessWindowsTest : public ::testing::Test {
 protected:
  // Without a reply the failure is recorded together with the client's log, and null is returned,
  // so a check on a field of the result fails as well.
  Json request(Json r) {
    auto reply = client.request(std::move(r));
    EXPECT_TRUE(reply) << client.stderr_text();
    return reply ? *reply : Json();
  }
  Json invoke(const std::string& name, Json args = Json::object()) {
    return request({{"invoke", name}, {"args", std::move(args)}});
  }
  // The list is fetched anew at each call, so the result is a snapshot that later commands don't
  // change. A label that isn't listed gives null, which is how the test proves that a window was
  // closed.
  Json window(const std::string& label) {
    Json all = request({{"windows", true}});
    for (auto& w : all["value"])
      if (w["label"] == label) return w;
    return Json();
  }

  // The order of these two matters: the client is started from the home, and being declared last
  // it is destroyed first, while the home's folders still exist.
  XdgHome home;
  HeadlessProcess client{home};
};

TEST_F(HeadlessWindowsTest, PillPromptAndRemindersOnAScriptedMonitor) {
  // 2880 x 1800 physical pixels at scale 2 make 1440 x 900 logical ones, and the positions below
  // are logical: the prompt's x of 1096 lies 344 from the right edge.
  ASSERT_EQ(request({{"script", {{"monitor", {{"size", {{"width", 2880}, {"height", 1800}}}, {"scale", 2}}}}}})["ok"],
            true);
  ASSERT_EQ(invoke("open_meeting_prompt", {{"appName", "Team call #1"}})["value"], nullptr);
  auto prompt = window("meeting-prompt");
  // The space and the "#" must be percent-encoded, or the "#" would cut off the rest of the query.
  // Identifiers that weren't given stay in the address as empty parameters.
  EXPECT_EQ(prompt["url"], "zorvi-app://localhost/meeting-prompt?app=Team%20call%20%231&agentId=&orgId=&userId=");
  EXPECT_EQ(prompt["position"].dump(), R"({"x":1096.0,"y":24.0})");
  EXPECT_EQ(prompt["visible"], true);

  ASSERT_EQ(invoke("open_recorder_pill", {{"agentId", "a"}})["value"], nullptr);
  auto pill = window("recorder-pill");
  // On the 1440 x 900 logical monitor this is 76 from the right edge and 156 from the bottom.
  EXPECT_EQ(pill["position"].dump(), R"({"x":1364.0,"y":744.0})");
  // The pill is created hidden, so its window can be listed and positioned before it is shown.
  EXPECT_EQ(pill["visible"], false);
  // The reveal runs on the real clock, 1.2 s later.
  bool shown = false;
  // Polling allows 100 sleeps of 50 ms, at least 5 s, and stops at the first visible answer, so a
  // slow machine doesn't fail the test.
  for (int i = 0; i < 100 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = window("recorder-pill")["visible"].get<bool>();
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(invoke("collapse_recorder")["value"], nullptr);
  EXPECT_EQ(window("main")["visible"], false);
  EXPECT_EQ(invoke("expand_recorder")["value"], nullptr);
  EXPECT_EQ(window("main")["visible"], true);

  // No primary monitor: the fallbacks.
  ASSERT_EQ(request({{"script", {{"monitor", nullptr}}}})["ok"], true);
  Json payload{{"title", "Weekly sync"}, {"start", "09:30"}, {"leadMinutes", 5}};
  // The same payload is shown twice on purpose: equal reminders aren't merged, and each gets its
  // own window and place.
  ASSERT_EQ(invoke("show_meeting_reminder", {{"payload", payload}})["value"], nullptr);
  ASSERT_EQ(invoke("show_meeting_reminder", {{"payload", payload}})["value"], nullptr);
  auto second = window("reminder-1");
  // The second reminder sits 128 below the first place, which is at y = 24.
  EXPECT_EQ(second["position"].dump(), R"({"x":1064.0,"y":152.0})");
  EXPECT_EQ(second["url"], "zorvi-app://localhost/reminder.html?title=Weekly%20sync&start=09%3A30&lead=5&url=&location=");
  EXPECT_EQ(second["transparent"], true);
  // Reporting the first window as destroyed frees its place while reminder-1 stays open.
  ASSERT_EQ(request({{"window_event", "destroyed"}, {"window", "reminder-0"}})["ok"], true);
  ASSERT_EQ(invoke("show_meeting_reminder", {{"payload", payload}})["value"], nullptr);
  // The label goes on counting, but the place is reused: reminder-2 appears at y = 24 and not at
  // 280, the third place down.
  EXPECT_EQ(window("reminder-2")["position"].dump(), R"({"x":1064.0,"y":24.0})");

  // 5.0 is a whole number yet still refused, because the field takes a JSON integer.
  auto refused = invoke("show_meeting_reminder", {{"payload", {{"title", "t"}, {"start", "s"}, {"leadMinutes", 5.0}}}});
  EXPECT_EQ(refused["error"],
            "invalid args `payload` for command `show_meeting_reminder`: invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(invoke("close_recorder_pill")["value"], nullptr);
  EXPECT_TRUE(window("recorder-pill").is_null());
  EXPECT_EQ(client.finish(), 0);
}

// A key given twice makes the payload invalid; a repeat elsewhere in the body, or further inside
// a value, is not the payload's. The lines are written by hand: no JSON library writes a repeat.
TEST_F(HeadlessWindowsTest, AReminderPayloadWithARepeatedKeyIsRefused) {
  // The first three cases repeat a key at the top level of the payload, known to it or not, and
  // are refused with the key named as written, "~" and "/" included. The last two repeat a key
  // beside the payload or deeper inside it, and are shown.
  struct Case {
    std::string args;
    std::string error;  // empty: shown
  } cases[] = {
      {R"({"payload":{"title":"a","start":"s","leadMinutes":5,"title":"b"}})",
       "invalid args `payload` for command `show_meeting_reminder`: duplicate field `title`"},
      {R"({"payload":{"title":"a","start":"s","leadMinutes":5,"extra":1,"extra":2}})",
       "invalid args `payload` for command `show_meeting_reminder`: duplicate field `extra`"},
      {R"({"payload":{"title":"a","start":"s","leadMinutes":5,"x~/y":1,"x~/y":2}})",
       "invalid args `payload` for command `show_meeting_reminder`: duplicate field `x~/y`"},
      {R"({"payload":{"title":"a","start":"s","leadMinutes":5},"other":1,"other":2})", ""},
      {R"({"payload":{"title":"a","start":"s","leadMinutes":5,"extra":{"k":1,"k":2}}})", ""},
  };
  int id = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The line is sent as raw text, because building it as a Json value would drop the repeat
    // before the client saw it. The id is raised first, so the cases use 51 to 55.
    client.send_line(R"({"id":)" + std::to_string(++id) + R"(,"invoke":"show_meeting_reminder","args":)" + c.args + "}");
    // Other lines may come before the answer, so it is picked out by the id just sent.
    auto reply = client.wait_for([&](const Json& j) { return j.contains("id") && j["id"] == id; });
    ASSERT_TRUE(reply.has_value()) << client.stderr_text();
    if (c.error.empty()) {
      EXPECT_EQ((*reply)["ok"], true) << reply->dump();
    } else {
      EXPECT_EQ((*reply)["error"], c.error);
    }
  }
  EXPECT_EQ(client.finish(), 0);
}

}  // namespace
}  // namespace zorvi::meetings
