// The recorder pill and a reminder card of the real client on a virtual desktop, as the X server
// places them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "desktop_session.h"

namespace zorvi::desktop_testing {
namespace {

using Json = nlohmann::ordered_json;

// The main page opens the pill and one reminder and reports the answers.
constexpr const char* kProbe = R"JS((async function () {
  const report = (v) => window.webkit.messageHandlers.zorviTest.postMessage(v);
  if (!window.zorvi || zorvi.windowLabel !== 'main') return;
  const calls = [
    ['pill', 'open_recorder_pill', { agentId: 'a', orgId: 'o', userId: 'u' }],
    ['prompt', 'open_meeting_prompt', { appName: 'Team call #1' }],
    ['reminder', 'show_meeting_reminder', { payload: { title: 'Weekly sync', start: '09:30', leadMinutes: 5 } }],
  ];
  for (const [name, command, args] of calls) {
    try { report({ case: name, ok: true, value: await zorvi.invoke(command, args) }); }
    catch (e) { report({ case: name, ok: false, value: e }); }
  }
})();
)JS";

// Starts the real client on a virtual desktop with a probe script that opens the pill, the prompt
// and the reminder, then checks the command answers and the resulting X windows. Answers come back
// as JSON lines on the client's output, where the fixture looks them up by case name; positions
// come from the X server by polling, since a window may appear or settle after its command has
// answered. This function picks the folder for the screenshots, the current one when the variable
// is not set.
std::string build_dir() {
  const char* dir = std::getenv("ZORVI_BUILD_DIR");
  return dir ? dir : ".";
}

class MeetingWindowsDesktopTest : public ::testing::Test {
 protected:
  // Declared before the client so that it is destroyed after it: the client ends while its X
  // server and bus still run.
  DesktopSession session{1920, 1080};
  std::unique_ptr<Child> client;

  std::optional<Json> report(const std::string& name) {
    std::string prefix = "[desktop-test] main ";
    std::optional<Json> found;
    // The search starts at the first line each time, so an answer printed before this call is
    // still found. The match is kept through `found`, which stays empty on a timeout.
    client->wait_for_line([&](const std::string& line) {
      if (line.rfind(prefix, 0) != 0) return false;
      // Parsing without exceptions turns a malformed line into a discarded value, which is skipped
      // instead of ending the test.
      Json j = Json::parse(line.substr(prefix.size()), nullptr, false);
      if (j.is_discarded() || j.value("case", "") != name) return false;
      found = std::move(j);
      return true;
    });
    return found;
  }

  // The one mapped X window with this title, where the X server has it once it has settled at
  // `want` (the size may follow the mapping by a moment); the last geometry seen otherwise.
  std::optional<DesktopSession::Geometry> placed(const std::string& title, std::string& id,
                                                 const DesktopSession::Geometry& want) {
    std::optional<DesktopSession::Geometry> g;
    session.eventually([&] {
      auto ids = session.windows_named(title, "zorvi-desktop");
      // No window yet, or two with the same title, counts as not settled and is tried again.
      if (ids.size() != 1) return false;
      id = ids.front();
      g = session.geometry(id);
      return g && g->mapped && g->x == want.x && g->y == want.y && g->width == want.width && g->height == want.height;
    }, std::chrono::seconds(10));
    return g;
  }

  void keep_screenshot(const std::string& id, const std::string& name) {
    std::string shot = build_dir() + "/" + name;
    // Tried again until the tool exits with 0, so one early failure to grab the window does not
    // fail the test.
    bool taken = session.eventually([&] { return session.run({"import", "-window", id, shot}).code == 0; });
    EXPECT_TRUE(taken) << shot;
  }
};

TEST_F(MeetingWindowsDesktopTest, ThePillAndAReminderOpenWhereTheyBelong) {
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the client starts.
  std::ofstream(session.root() / "probe.js") << kProbe;
  client = std::make_unique<Child>(std::vector<std::string>{ZORVI_DESKTOP_CLIENT},
                                   session.env({"ZORVI_DESKTOP_TEST_SCRIPT=" + (session.root() / "probe.js").string()}),
                                   session.root() / "client.log");
  for (const char* name : {"pill", "prompt", "reminder"}) {
    SCOPED_TRACE(name);
    auto answer = report(name);
    ASSERT_TRUE(answer) << client->errors();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
  }

  std::string pill_id;
  // On the 1920 × 1080 screen this leaves 1920 - 1844 - 52 = 24 pixels to the right and 1080 - 924
  // - 108 = 48 below.
  auto pill = placed("Zorvi recorder", pill_id, {1844, 924, 52, 108});
  ASSERT_TRUE(pill) << "the pill was never revealed\n" << client->errors();
  EXPECT_TRUE(pill->mapped);
  EXPECT_EQ(pill->x, 1844);
  EXPECT_EQ(pill->y, 924);
  EXPECT_EQ(pill->width, 52);
  EXPECT_EQ(pill->height, 108);
  keep_screenshot(pill_id, "desktop-recorder-pill.png");

  std::string prompt_id;
  auto prompt = placed("Zorvi meeting", prompt_id, {1576, 24, 320, 76});
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->width, 320);
  EXPECT_EQ(prompt->height, 76);

  std::string reminder_id;
  // The right margin here is 1920 - 1544 - 360 = 16 pixels, against 24 for the prompt.
  auto reminder = placed("Zorvi reminder", reminder_id, {1544, 24, 360, 116});
  ASSERT_TRUE(reminder) << client->errors();
  EXPECT_EQ(reminder->x, 1544);
  EXPECT_EQ(reminder->y, 24);
  EXPECT_EQ(reminder->width, 360);
  EXPECT_EQ(reminder->height, 116);
  keep_screenshot(reminder_id, "desktop-meeting-reminder.png");
}

}  // namespace
}  // namespace zorvi::desktop_testing
