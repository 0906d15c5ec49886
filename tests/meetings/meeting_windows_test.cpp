// The meeting prompt, recorder pill and reminder windows on the headless backend, with the whole
// shell set up and driven through the control protocol.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "meetings/meeting_windows.h"
#include "meetings/module.h"
#include "meetings/recorder_mic_permission.h"
#include "shell/fake_shell_app.h"

namespace zorvi::meetings {
namespace {

using platform::OrderedJson;
using shell::testing::HarnessOptions;
using shell::testing::ShellHarness;

// Gives a monitor whose work area is its whole size. The size is in physical pixels, so a
// placement divides it by the scale: 2880x1800 at 2 is laid out as 1440x900.
platform::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale) {
  platform::Monitor m;
  m.size = {width, height};
  m.work_area_size = {width, height};
  m.scale_factor = scale;
  return m;
}

// Each byte is escaped by itself, so a two-byte UTF-8 character becomes two escapes. A space
// becomes %20 and a literal plus becomes %2B, which keeps the two apart for a reader that takes a
// plus as a space.
TEST(QueryValueTest, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string in, out;
  };
  // The explicit length of 3 keeps the leading NUL, which would otherwise end the string at once.
  // The \xFF entry also catches a byte widened as a negative char.
  const Case cases[] = {
      {"Team call #1", "Team%20call%20%231"},
      {"a b/\xC3\xBC", "a%20b%2F%C3%BC"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b=c&d?e%", "a%2Bb%3Dc%26d%3Fe%25"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_query_value(std::string_view(c.in)), c.out);
  }
  // An absent optional encodes like an empty string, which is why the window URLs below carry keys
  // such as `orgId=` with nothing after them.
  EXPECT_EQ(encode_query_value(std::optional<std::string>()), "");
}

// The prompt and pill keep 24 logical pixels to the right edge and the reminder 16. At 1920 wide
// the prompt sits at 1920 - 320 - 24 = 1576 and the reminder at 1920 - 360 - 16 = 1544. The pill's
// top at 1080 high is 1080 - 108 - 48 = 924.
TEST(PlacementTest, FromThePrimaryMonitorInLogicalPixels) {
  struct Case {
    const char* name;
    MonitorAnswer monitor;
    platform::LogicalPosition prompt, pill, reminder;
  };
  // With no monitor, or an error in place of one, the answers equal those of a 1440x900 logical
  // screen, so the first three rows agree. On the 300x100 screen the prompt's x would be 300 - 320
  // - 24 = -44 and the pill's y 100 - 108 - 48 = -56; both are held at 0.
  const Case cases[] = {
      {"no monitor", std::optional<platform::Monitor>(), {1096, 24}, {1364, 744}, {1064, 24}},
      {"unreadable", std::unexpected(std::string("gone")), {1096, 24}, {1364, 744}, {1064, 24}},
      {"2880x1800 at 2", std::optional(monitor(2880, 1800, 2)), {1096, 24}, {1364, 744}, {1064, 24}},
      {"1920x1080 at 1", std::optional(monitor(1920, 1080, 1)), {1576, 24}, {1844, 924}, {1544, 24}},
      {"narrower than the cards", std::optional(monitor(300, 100, 1)), {0, 24}, {224, 0}, {0, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meeting_prompt_position(c.monitor), c.prompt);
    EXPECT_EQ(recorder_pill_position(c.monitor), c.pill);
    EXPECT_EQ(reminder_position(c.monitor, 0), c.reminder);
  }
  // Each slot is 128 logical pixels below the one before, the card's height of 116 and a gap of
  // 12, so slot 2 starts at 24 + 2 * 128 = 280.
  EXPECT_EQ(reminder_position(std::optional(monitor(1920, 1080, 1)), 2), (platform::LogicalPosition{1544, 280}));
}

// Arguments are the old top and old height in physical pixels, the scale, and the new height in
// logical pixels. The result is the old bottom less the new height in physical pixels.
TEST(PlacementTest, TheWarningKeepsTheBottomEdge) {
  // The bottom is 838 + 162 = 1000 and the new height 134 * 1.5 = 201, giving 799. The next line
  // runs the same numbers backwards, so growing and shrinking again causes no drift.
  EXPECT_EQ(top_keeping_bottom(838, 162, 1.5, 134), 799);
  EXPECT_EQ(top_keeping_bottom(799, 201, 1.5, 108), 838);
  EXPECT_EQ(top_keeping_bottom(0, 1, 1.0, 0.5), 0);  // half rounds away from zero
  // The exact result, -2147483781, does not fit a 32-bit int, so it stops at the lowest one
  // instead of wrapping to a large positive top.
  EXPECT_EQ(top_keeping_bottom(-2147483647, 0, 1.0, 134), -2147483647 - 1);
}

// Runs each test against a full headless shell whose meeting state sleeps on a manual clock.
// Commands go in through `invoke`, failures through `script`, and results are read back from the
// shell's window snapshots, the window objects or the state itself.
class MeetingWindowsTest : public ::testing::Test {
 protected:
  // The state is handed over in the before_setup hook so that the shell works with this instance,
  // and so with the test's clock, instead of real time.
  MeetingWindowsTest()
      : shell(HarnessOptions{.before_setup = [this](platform::headless::HeadlessApp& app, const std::filesystem::path&) {
          app.state().manage(state);
        }}) {}

  // The reply carries "ok", with "value" on success or "error" with the message on failure.
  // Commands without a result answer a null value.
  OrderedJson invoke(const std::string& name, OrderedJson args = OrderedJson::object()) { return shell.invoke(name, std::move(args)); }
  // A scripted `window_fail` is used up by the first call it hits: later calls of the same
  // operation work again without being reset, and tests below rely on that.
  void script(OrderedJson s) { ASSERT_EQ(shell.request(OrderedJson{{"script", std::move(s)}})["ok"], true); }
  // Gives the backend's own window object, for what the control protocol does not offer, such as
  // moving a window or delivering an event. It is null when the label has no such window, so open
  // the window before using the result.
  std::shared_ptr<platform::headless::HeadlessWindow> headless(const std::string& label) {
    return std::dynamic_pointer_cast<platform::headless::HeadlessWindow>(shell.app().get_window(label));
  }
  // Waits for the reveal to sleep and moves the clock by `by`; once that reaches the reveal's
  // time, waits for the reveal to end and runs what it posted.
  void reveal_after(std::chrono::milliseconds by) {
    // Without this wait the clock could move before the worker has begun to sleep, and the reveal
    // would then count its delay from the later time. A failed ASSERT here ends only this helper,
    // not the calling test.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(by);
    // Only this step is compared with the delay, not the sum of earlier ones. A test that gets
    // there in several steps, such as 1199 ms and then 1 ms, must call `finish_reveal` itself.
    if (by < kPillRevealDelay) return;
    finish_reveal();
  }
  // The wait comes before the drain because the worker only posts the showing of the pill;
  // draining first could find the queue still empty and leave the pill hidden.
  void finish_reveal() {
    ASSERT_TRUE(state->wait_reveal_done());
    shell.app().drain();
  }

  // Kept for the whole process: a reveal that a test leaves waiting may begin its wait on a
  // worker after the test has ended, and it waits on this clock.
  static base::ManualClock& kept_clock() {
    // The vector is never deleted, so its clocks also outlive static destruction. Holding them by
    // pointer keeps earlier references valid when the vector grows, and each test gets a new clock
    // with no waiters left over from another.
    static auto* clocks = new std::vector<std::unique_ptr<base::ManualClock>>();
    clocks->push_back(std::make_unique<base::ManualClock>(base::ManualClock::SleepMode::Block));
    return *clocks->back();
  }

  // Declaration order matters for these three: the state is built on the clock, and the shell's
  // constructor is given a hook that uses the state. Moving `shell` up would let the hook see an
  // unbuilt pointer.
  base::ManualClock& clock = kept_clock();
  std::shared_ptr<MeetingWindowsState> state = std::make_shared<MeetingWindowsState>(clock);
  ShellHarness shell;
};

// A first open places the prompt without taking focus. A second one navigates the same window,
// leaves its position alone and does focus it.
TEST_F(MeetingWindowsTest, ThePromptOpensTopRightAndIsRetargetedInPlace) {
  shell.app().set_monitor(monitor(1920, 1080, 1));
  ASSERT_EQ(invoke("open_meeting_prompt", {{"appName", "Team call #1"}, {"agentId", nullptr}})["value"], nullptr);
  auto prompt = shell.window("meeting-prompt");
  // A null `agentId` and the missing `orgId` and `userId` all become empty values, so the page
  // gets the same four keys each time. The # must be escaped, or the rest of the URL would be read
  // as a fragment.
  EXPECT_EQ(prompt["url"], "zorvi-app://localhost/meeting-prompt?app=Team%20call%20%231&agentId=&orgId=&userId=");
  EXPECT_EQ(prompt["position"].dump(), R"({"x":1576.0,"y":24.0})");
  EXPECT_EQ(prompt["size"].dump(), R"({"width":320.0,"height":76.0})");
  EXPECT_EQ(prompt["visible"], true);
  EXPECT_EQ(prompt["focused"], false);
  EXPECT_EQ(prompt["always_on_top"], true);
  EXPECT_EQ(prompt["decorations"], false);
  EXPECT_EQ(prompt["skip_taskbar"], true);
  EXPECT_EQ(prompt["resizable"], false);
  EXPECT_EQ(prompt["shadow"], false);
  EXPECT_EQ(prompt["transparent"], false);

  // Moved by its page, then re-targeted: the same window, same place, new page, focused.
  ASSERT_TRUE(headless("meeting-prompt")->set_position({10, 20}).has_value());
  ASSERT_EQ(invoke("open_meeting_prompt", {{"appName", "a b/\xC3\xBC"}, {"userId", "u1"}})["value"], nullptr);
  prompt = shell.window("meeting-prompt");
  EXPECT_EQ(prompt["url"], "zorvi-app://localhost/meeting-prompt?app=a%20b%2F%C3%BC&agentId=&orgId=&userId=u1");
  EXPECT_EQ(prompt["position"].dump(), R"({"x":10.0,"y":20.0})");
  EXPECT_EQ(prompt["focused"], true);

  // A navigation that fails leaves the page and still answers null.
  script({{"window_fail", {{"navigate", "no page"}}}});
  EXPECT_EQ(invoke("open_meeting_prompt", {{"appName", "x"}})["value"], nullptr);
  EXPECT_EQ(shell.window("meeting-prompt")["url"],
            "zorvi-app://localhost/meeting-prompt?app=a%20b%2F%C3%BC&agentId=&orgId=&userId=u1");

  // Closing is repeatable: the second close finds no window and still answers null.
  EXPECT_EQ(invoke("close_meeting_prompt")["value"], nullptr);
  EXPECT_TRUE(shell.window("meeting-prompt").is_null());
  EXPECT_EQ(invoke("close_meeting_prompt")["value"], nullptr);
}

// Whatever step fails, the command passes on the window layer's message and leaves no half-made
// window under the label, which a later open would otherwise retarget. The pill has no "show" row
// because opening leaves it hidden.
TEST_F(MeetingWindowsTest, AWindowThatCannotBePlacedIsClosedAgain) {
  struct Case {
    const char* command;
    const char* failing;
    const char* label;
  };
  const Case cases[] = {
      {"open_meeting_prompt", "create", "meeting-prompt"},
      {"open_meeting_prompt", "set_position", "meeting-prompt"},
      {"open_meeting_prompt", "show", "meeting-prompt"},
      {"open_recorder_pill", "create", "recorder-pill"},
      {"open_recorder_pill", "set_position", "recorder-pill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.failing);
    script({{"window_fail", {{c.failing, "the window layer said no"}}}});
    auto reply = invoke(c.command);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "the window layer said no");
    EXPECT_TRUE(shell.window(c.label).is_null());
  }
}

// The pill's delay is checked from both sides, at 1199 ms and at 1200 ms. The position follows
// from 2880x1800 at 2: x is 1440 - 52 - 24 = 1364 and y is 900 - 108 - 48 = 744.
TEST_F(MeetingWindowsTest, ThePillOpensHiddenAndIsRevealedLater) {
  shell.app().set_monitor(monitor(2880, 1800, 2));
  ASSERT_EQ(invoke("open_recorder_pill", {{"agentId", "a 1"}, {"orgId", "o"}, {"userId", nullptr}})["value"], nullptr);
  auto pill = shell.window("recorder-pill");
  EXPECT_EQ(pill["url"], "zorvi-app://localhost/recorder-pill?agentId=a%201&orgId=o&userId=");
  EXPECT_EQ(pill["position"].dump(), R"({"x":1364.0,"y":744.0})");
  EXPECT_EQ(pill["size"].dump(), R"({"width":52.0,"height":108.0})");
  EXPECT_EQ(pill["visible"], false);

  // This step is short of the delay, so the helper returns without waiting for the reveal. The
  // drain after it would run anything posted too early, which makes the hidden check below
  // meaningful.
  reveal_after(std::chrono::milliseconds(1199));
  shell.app().drain();
  // The clock is short of the reveal's time, so the reveal still sleeps and has posted nothing.
  EXPECT_EQ(clock.waiters(), 1u);
  EXPECT_FALSE(state->reveal_done());
  EXPECT_EQ(shell.window("recorder-pill")["visible"], false) << "not before 1.2 s";
  clock.advance(std::chrono::milliseconds(1));
  finish_reveal();
  pill = shell.window("recorder-pill");
  EXPECT_EQ(pill["visible"], true);
  EXPECT_EQ(pill["focused"], true);

  // Opening again re-targets the same window and starts no second reveal.
  ASSERT_EQ(invoke("open_recorder_pill", {{"agentId", "b"}})["value"], nullptr);
  EXPECT_EQ(shell.window("recorder-pill")["url"], "zorvi-app://localhost/recorder-pill?agentId=b&orgId=&userId=");
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(invoke("close_recorder_pill")["value"], nullptr);
  EXPECT_TRUE(shell.window("recorder-pill").is_null());
  EXPECT_EQ(invoke("close_recorder_pill")["value"], nullptr);
}

// Both the command and the timed reveal act only on a hidden pill, so neither can pull focus from
// what the user has moved on to.
TEST_F(MeetingWindowsTest, TheRevealLeavesAPillThatWasAlreadyShown) {
  ASSERT_EQ(invoke("open_recorder_pill")["value"], nullptr);
  ASSERT_EQ(invoke("reveal_recorder_pill")["value"], nullptr);
  auto pill = headless("recorder-pill");
  EXPECT_TRUE(pill->snapshot().visible);
  EXPECT_TRUE(pill->snapshot().focused);
  // Focus moved away; a reveal of a visible pill must not take it back.
  pill->deliver(platform::WindowEvent{platform::WindowEventKind::Focused, false});
  ASSERT_EQ(invoke("reveal_recorder_pill")["value"], nullptr);
  EXPECT_FALSE(pill->snapshot().focused);
  reveal_after(std::chrono::milliseconds(1200));
  EXPECT_FALSE(pill->snapshot().focused);

  // Hidden again, the pill makes the command reach `show`, where the scripted failure becomes the
  // reply.
  ASSERT_TRUE(pill->hide().has_value());
  script({{"window_fail", {{"show", "cannot show"}}}});
  EXPECT_EQ(invoke("reveal_recorder_pill")["error"], "cannot show");
}

// Closing does not cancel the sleep: `reveal_after` still finds one waiter. When the delay ends
// the reveal finds no pill, and it must neither fail nor open a new one.
TEST_F(MeetingWindowsTest, TheRevealOfAClosedPillDoesNothing) {
  ASSERT_EQ(invoke("open_recorder_pill")["value"], nullptr);
  ASSERT_EQ(invoke("close_recorder_pill")["value"], nullptr);
  reveal_after(std::chrono::milliseconds(1200));
  EXPECT_TRUE(shell.window("recorder-pill").is_null());
}

TEST_F(MeetingWindowsTest, CollapseAndExpand) {
  // Revealing with no pill open is no error, unlike collapsing. Collapse would leave the user with
  // no window at all, so it refuses and the main window stays visible.
  EXPECT_EQ(invoke("reveal_recorder_pill")["value"], nullptr);
  auto no_pill = invoke("collapse_recorder");
  EXPECT_EQ(no_pill["error"], "recorder pill window is not open");
  EXPECT_EQ(shell.window("main")["visible"], true);

  ASSERT_EQ(invoke("open_recorder_pill")["value"], nullptr);
  auto main = headless("main");
  // Collapsing has to leave fullscreen as well as hide the main window, so a fullscreen window is
  // the start here.
  ASSERT_TRUE(main->set_fullscreen(true).has_value());
  EXPECT_EQ(invoke("collapse_recorder")["value"], nullptr);
  EXPECT_EQ(shell.window("recorder-pill")["visible"], true);
  EXPECT_EQ(shell.window("recorder-pill")["focused"], true);
  EXPECT_EQ(shell.window("main")["visible"], false);
  EXPECT_EQ(shell.window("main")["fullscreen"], false);

  // Now the main window is both hidden and minimized, and expanding has to undo both before the
  // focus is of use.
  ASSERT_TRUE(main->minimize().has_value());
  EXPECT_EQ(invoke("expand_recorder")["value"], nullptr);
  auto m = shell.window("main");
  EXPECT_EQ(m["visible"], true);
  EXPECT_EQ(m["minimized"], false);
  EXPECT_EQ(m["focused"], true);
  EXPECT_EQ(shell.window("recorder-pill")["visible"], true) << "expanding leaves the pill";

  struct Case {
    const char* command;
    const char* failing;
    const char* error;
  };
  // Collapse names the step that failed, as it works on two windows; expand passes the message on
  // bare. The first row also shows that collapse calls `show` on a pill that is already visible,
  // since the failure would not be met otherwise.
  const Case cases[] = {
      {"collapse_recorder", "show", "pill.show: no"},
      {"collapse_recorder", "hide", "main.hide: no"},
      {"expand_recorder", "show", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.failing);
    script({{"window_fail", {{c.failing, "no"}}}});
    EXPECT_EQ(invoke(c.command)["error"], c.error);
  }
}

// The pill is 108 logical pixels high and 134 with the warning. At scale 1.5 that is 162 and 201
// physical pixels, so with the bottom held at 1000 the top moves between 838 and 799.
TEST_F(MeetingWindowsTest, TheWarningGrowsThePillUpwards) {
  // With no pill open the command does nothing and answers null.
  EXPECT_EQ(invoke("set_recorder_pill_warning", {{"showing", true}})["value"], nullptr);
  shell.app().set_monitor(monitor(2880, 1800, 1.5));
  ASSERT_EQ(invoke("open_recorder_pill")["value"], nullptr);
  auto pill = headless("recorder-pill");
  // Set in physical pixels because the bottom edge is kept in those; the logical position would be
  // fractional at this scale.
  ASSERT_TRUE(pill->set_physical_position({100, 838}).has_value());  // outer bottom edge at 1000
  ASSERT_EQ(pill->outer_size()->height, 162u);

  EXPECT_EQ(invoke("set_recorder_pill_warning", {{"showing", true}})["value"], nullptr);
  EXPECT_EQ(pill->snapshot().size, (platform::LogicalSize{52, 134}));
  EXPECT_EQ(*pill->outer_position(), (platform::PhysicalPosition{100, 799}));
  EXPECT_EQ(invoke("set_recorder_pill_warning", {{"showing", false}})["value"], nullptr);
  EXPECT_EQ(pill->snapshot().size, (platform::LogicalSize{52, 108}));
  EXPECT_EQ(*pill->outer_position(), (platform::PhysicalPosition{100, 838}));

  // Without a position the size still changes; a failed resize is the answer.
  script({{"window_fail", {{"outer_position", "unknown"}}}});
  EXPECT_EQ(invoke("set_recorder_pill_warning", {{"showing", true}})["value"], nullptr);
  EXPECT_EQ(pill->snapshot().size, (platform::LogicalSize{52, 134}));
  EXPECT_EQ(*pill->outer_position(), (platform::PhysicalPosition{100, 838}));
  script({{"window_fail", {{"set_size", "too big"}}}});
  EXPECT_EQ(invoke("set_recorder_pill_warning", {{"showing", false}})["error"], "too big");
  EXPECT_EQ(invoke("set_recorder_pill_warning")["error"],
            "invalid args `showing` for command `set_recorder_pill_warning`: command set_recorder_pill_warning "
            "missing required key showing");
}

// Labels and slots are counted apart. A label number goes up with each reminder, while the slot,
// which sets the height on screen, is the lowest one free.
TEST_F(MeetingWindowsTest, RemindersStackInTheLowestFreeSlot) {
  shell.app().set_monitor(monitor(1920, 1080, 1));
  OrderedJson payload{{"title", "Weekly sync"}, {"start", "09:30"}, {"leadMinutes", 5}};
  // Equal payloads are not merged: three calls give three windows, at 24, 24 + 128 = 152 and 24 +
  // 256 = 280.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(invoke("show_meeting_reminder", {{"payload", payload}})["value"], nullptr);
  struct Expect {
    const char* label;
    double y;
  };
  for (const auto& e : {Expect{"reminder-0", 24}, Expect{"reminder-1", 152}, Expect{"reminder-2", 280}}) {
    SCOPED_TRACE(e.label);
    auto w = shell.window(e.label);
    ASSERT_FALSE(w.is_null());
    EXPECT_EQ(w["url"], "zorvi-app://localhost/reminder.html?title=Weekly%20sync&start=09%3A30&lead=5&url=&location=");
    EXPECT_EQ(w["position"]["x"], 1544.0);
    EXPECT_EQ(w["position"]["y"], e.y);
    EXPECT_EQ(w["size"].dump(), R"({"width":360.0,"height":116.0})");
    EXPECT_EQ(w["visible"], true);
    EXPECT_EQ(w["focused"], false);
    EXPECT_EQ(w["transparent"], true);
    EXPECT_EQ(w["always_on_top"], true);
    EXPECT_EQ(w["decorations"], false);
  }
  // The destroyed event, not a close command, is what frees slot 1. The next reminder is therefore
  // labelled reminder-3 but takes the gap at 152.
  ASSERT_EQ(shell.request(OrderedJson{{"window_event", "destroyed"}, {"window", "reminder-1"}})["ok"], true);
  // A payload may also be an array, read by position as title, start, lead minutes, url and
  // location.
  ASSERT_EQ(invoke("show_meeting_reminder",
                   {{"payload", {"Stand-up", "10:00", 0, "https://meet.example/a?b=c", "Room 1"}}})["value"],
            nullptr);
  auto fourth = shell.window("reminder-3");
  EXPECT_EQ(fourth["position"]["y"], 152.0);
  EXPECT_EQ(fourth["url"],
            "zorvi-app://localhost/reminder.html?title=Stand-up&start=10%3A00&lead=0"
            "&url=https%3A%2F%2Fmeet.example%2Fa%3Fb%3Dc&location=Room%201");
  EXPECT_EQ(state->slots().taken(), (std::set<std::uint64_t>{0, 1, 2}));
}

// The slot is taken before the window exists, so each way of failing has to return it, or later
// reminders would stack below an empty place.
TEST_F(MeetingWindowsTest, AFailedReminderGivesItsSlotBack) {
  OrderedJson args{{"payload", {{"title", "t"}, {"start", "s"}, {"leadMinutes", 1}, {"location", nullptr}}}};
  script({{"window_fail", {{"create", "cannot create"}}}});
  EXPECT_EQ(invoke("show_meeting_reminder", args)["error"], "cannot create");
  EXPECT_TRUE(state->slots().taken().empty());
  // A window that cannot be shown is closed; its destruction frees the slot.
  script({{"window_fail", {{"show", "cannot show"}}}});
  EXPECT_EQ(invoke("show_meeting_reminder", args)["error"], "cannot show");
  EXPECT_TRUE(shell.window("reminder-1").is_null());
  EXPECT_TRUE(state->slots().taken().empty());
  // Labels are spent even so; the slot is reused.
  ASSERT_EQ(invoke("show_meeting_reminder", args)["value"], nullptr);
  // The two failures used up labels 0 and 1, so this window is reminder-2, yet it sits in slot 0
  // at the top.
  EXPECT_EQ(shell.window("reminder-2")["position"]["y"], 24.0);
  EXPECT_EQ(state->slots().taken(), (std::set<std::uint64_t>{0}));
}

// Arguments are checked before a slot is taken or a window made, as the two checks at the end
// confirm.
TEST_F(MeetingWindowsTest, ReminderPayloadsThatAreRefused) {
  const std::string prefix = "invalid args `payload` for command `show_meeting_reminder`: ";
  struct Case {
    const char* name;
    OrderedJson payload;
    std::string error;
  };
  // The lead must be a JSON integer from 0 to 4294967295: 5.0 is refused for being written as a
  // float though its value is whole, and 2^32 is the first integer too large. Title may not be
  // null, though a null location is accepted above. An array must have all five elements, so
  // leaving out the trailing optional ones is refused too.
  const Case cases[] = {
      {"no leadMinutes", {{"title", "t"}, {"start", "s"}}, prefix + "missing field `leadMinutes`"},
      {"-1", {{"title", "t"}, {"start", "s"}, {"leadMinutes", -1}},
       prefix + "invalid value: integer `-1`, expected u32"},
      {"2.5", {{"title", "t"}, {"start", "s"}, {"leadMinutes", 2.5}},
       prefix + "invalid type: floating point `2.5`, expected u32"},
      {"5.0", {{"title", "t"}, {"start", "s"}, {"leadMinutes", 5.0}},
       prefix + "invalid type: floating point `5.0`, expected u32"},
      {"2^32", {{"title", "t"}, {"start", "s"}, {"leadMinutes", 4294967296ull}},
       prefix + "invalid value: integer `4294967296`, expected u32"},
      {"null title", {{"title", nullptr}, {"start", "s"}, {"leadMinutes", 1}},
       prefix + "invalid type: null, expected a string"},
      {"two values", {"t", "s"}, prefix + "invalid length 2, expected struct ReminderPayload with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = invoke("show_meeting_reminder", {{"payload", c.payload}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], c.error);
  }
  EXPECT_TRUE(state->slots().taken().empty());
  EXPECT_TRUE(shell.window("reminder-0").is_null());
}

// Allow needs all of these together: the main window, the microphone, the shell's own origin and
// no frame of another origin. Such a frame turns the microphone answer into Deny; the other
// mismatches give Default, which leaves the request undecided here.
TEST_F(MeetingWindowsTest, TheMainWebviewGrantsTheMicrophoneToTheShellsOwnPagesOnly) {
  struct Case {
    const char* window;
    const char* kind;
    const char* origin;
    platform::PermissionDecision decision;
    bool other_origin_frames = false;
  };
  using platform::PermissionDecision;
  const Case cases[] = {
      {"main", "microphone", "zorvi-app://localhost", PermissionDecision::Allow},
      // Our page holding a frame of another origin: the request may be that frame's.
      {"main", "microphone", "zorvi-app://localhost", PermissionDecision::Deny, true},
      {"main", "camera", "zorvi-app://localhost", PermissionDecision::Default, true},
      {"main", "camera", "zorvi-app://localhost", PermissionDecision::Default},
      {"main", "geolocation", "zorvi-app://localhost", PermissionDecision::Default},
      {"main", "notifications", "zorvi-app://localhost", PermissionDecision::Default},
      {"main", "microphone", "https://evil.example", PermissionDecision::Default},
      {"main", "microphone", "", PermissionDecision::Default},
      {"recorder-pill", "microphone", "zorvi-app://localhost", PermissionDecision::Default},
  };
  // The pill has to be open for the last row, since `headless` would give null for it otherwise.
  ASSERT_EQ(invoke("open_recorder_pill")["value"], nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.kind + " " + c.origin + (c.other_origin_frames ? " with a frame" : ""));
    EXPECT_EQ(headless(c.window)->webview().ask(platform::PermissionRequest{c.kind, c.origin, c.other_origin_frames}),
              c.decision);
  }
}

}  // namespace
}  // namespace zorvi::meetings
