/*
 * Checks the tray icon, its menu and what clicks on it do, by driving a ShellHarness: a test sends
 * requests or invokes set_tray_menu, then reads the windows, events and service lines that result.
 * Tests that need their own task spawner, a failing tray or no tray turn off the harness's setup
 * and, where needed, call setup_tray themselves. A mark() must come before the action under test,
 * because the *_since_mark queries leave out what was recorded earlier.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fake_shell_app.h"
#include "shell/tray.h"

namespace zorvi::shell {
namespace {

using platform::OrderedJson;
using testing::ShellHarness;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. With no tray the
// failure is recorded and an empty menu returned, so the caller doesn't dereference a missing
// icon.
platform::Menu menu_of(ShellHarness& shell) {
  auto icon = shell.app().tray().first();
  EXPECT_TRUE(icon);
  return icon ? icon->menu() : platform::Menu{};
}

TEST(TraySetupTest, SetupMakesTheMainTrayWithTheDefaultMenu) {
  ShellHarness shell;
  auto icon = shell.app().services().tray->get("main");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->menu(), build_tray_menu(default_tray_menu()));
  bool found = false;
  for (auto& line : shell.lines()) {
    // The default value lets lines without a service key be skipped like those of other services.
    if (line.value("service", "") != "tray_menu") continue;
    found = true;
    EXPECT_EQ(line["tooltip"], "Zorvi");
    EXPECT_EQ(line["items"], OrderedJson::parse(R"([{"id":"open","text":"Open Zorvi","enabled":true},
        {"id":"settings","text":"Settings","enabled":true},{"separator":true},{"id":"quit","text":"Quit","enabled":true}])"));
  }
  // The checks above sit inside the loop, so without this flag the test would pass when no
  // tray_menu line was written.
  EXPECT_TRUE(found);
}

TEST(TraySetupTest, ClosingMainHidesItAndNotifiesOncePerRun) {
  // Holds the tasks that setup_tray's handler hands to the spawner, to be run on the test thread.
  // It is declared before the harness, and so destroyed after it, because the spawner captures it
  // by reference.
  std::vector<std::function<void()>> spawned;
  // The harness's own setup is off, so that setup_tray can be called below with the test's
  // spawner. The main window then has to be created by hand.
  ShellHarness shell({.run_setup = false});
  ASSERT_TRUE(shell.app().create_window(platform::WindowSpec{.label = "main"}));
  ASSERT_TRUE(setup_tray(shell.app(), [&](std::function<void()> task) { spawned.push_back(std::move(task)); }));

  // Runs the queued tasks right after the request, so their notification is recorded before the
  // checks. The queue is then cleared, or the second close would run the first one's task again
  // and seem to notify twice.
  auto close_main = [&] {
    shell.request(OrderedJson{{"window_event", "close_requested"}, {"window", "main"}});
    for (auto& task : spawned) task();
    spawned.clear();
  };
  shell.mark();
  close_main();
  auto w = shell.window("main");
  // Must stop the test on failure, since the next line indexes into the window's entry.
  ASSERT_FALSE(w.is_null()) << "a close request only hides the main window";
  EXPECT_FALSE(w["visible"].get<bool>());
  auto notes = shell.services_since_mark("notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], kStillRunningTitle);
  EXPECT_EQ(notes[0]["body"], kStillRunningBody);

  // Brings the window back, so that the second close has a visible window to hide.
  shell.request(OrderedJson{{"tray_click", "open"}});
  EXPECT_TRUE(shell.window("main")["visible"].get<bool>());
  // Moves the mark past the first notification; the emptiness check below would otherwise find it.
  shell.mark();
  close_main();
  EXPECT_FALSE(shell.window("main")["visible"].get<bool>());
  EXPECT_TRUE(shell.services_since_mark("notification").empty());

  // A new run has its own handler and tells the user again.
  ShellHarness next({.run_setup = false});
  ASSERT_TRUE(next.app().create_window(platform::WindowSpec{.label = "main"}));
  ASSERT_TRUE(setup_tray(next.app(), [&](std::function<void()> task) { spawned.push_back(std::move(task)); }));
  next.mark();
  next.request(OrderedJson{{"window_event", "close_requested"}, {"window", "main"}});
  // The last close_main left the queue empty, so the tasks run here come from the second harness.
  for (auto& task : spawned) task();
  EXPECT_EQ(next.services_since_mark("notification").size(), 1u);
}

TEST(TraySetupTest, AFailingTrayAttachesNoCloseHandler) {
  ShellHarness shell({.run_setup = false});
  ASSERT_TRUE(shell.app().create_window(platform::WindowSpec{.label = "main"}));
  // The failure has to be queued before setup_tray asks for the tray; its text then comes back as
  // the error.
  shell.app().script().tray_failures.push_back("no status notifier host");
  auto made = setup_tray(shell.app());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "no status notifier host");
  shell.request(OrderedJson{{"window_event", "close_requested"}, {"window", "main"}});
  // A hidden window still has an entry, as in the closing test, so a null entry shows that main is
  // really gone.
  EXPECT_TRUE(shell.window("main").is_null()) << "without a tray, closing main closes it";
}

TEST(TrayClickTest, EachItemDoesWhatItSays) {
  struct Case {
    const char* id;
    bool focuses;
    bool emits;
  };
  // The columns are independent: "settings" focuses and emits, "open" focuses without an event,
  // and "front-end-item" emits without moving the focus.
  const Case cases[] = {{"settings", true, true}, {"open", true, false}, {"front-end-item", false, true}, {"", false, true}};
  for (const auto& c : cases) {
    // Each case gets a fresh harness, so focus and events from one click can't carry over to the
    // next.
    ShellHarness shell;
    // The counter is read through a free function, not through this harness, so the test looks for
    // a change and not for a fixed value.
    std::uint64_t before = focus_generation();
    shell.mark();
    shell.request(OrderedJson{{"tray_click", c.id}});
    bool focused = focus_generation() != before;
    EXPECT_EQ(focused, c.focuses) << c.id;
    auto events = shell.events_since_mark(kTrayActionEvent);
    // Also guards events[0] below: a case that emits must have exactly one event.
    ASSERT_EQ(events.size(), c.emits ? 1u : 0u) << c.id;
    if (c.emits) {
      EXPECT_EQ(events[0]["target"], "*");
      EXPECT_EQ(events[0]["payload"], OrderedJson({{"id", c.id}}));
    }
  }
}

TEST(TrayClickTest, QuitExitsTheApplication) {
  ShellHarness shell;
  shell.mark();
  shell.request(OrderedJson{{"tray_click", "quit"}});
  EXPECT_TRUE(shell.events_since_mark(kTrayActionEvent).empty());
  // The refusal to take a task is how the test sees that quitting took effect.
  EXPECT_FALSE(shell.app().run_on_main_thread([] {})) << "the loop has ended";
}

// gtest builds a new fixture object for each TEST_F, so each test begins with its own harness and
// the default menu, whatever another test has set.
class SetTrayMenuTest : public ::testing::Test {
 protected:
  ShellHarness shell;
  OrderedJson set(OrderedJson args) { return shell.invoke("set_tray_menu", std::move(args)); }
};

TEST_F(SetTrayMenuTest, ReplacesTheWholeMenu) {
  // Covers what the reader tolerates: an unknown field, an id on a separator, fields in another
  // order, empty strings, the array form with positional values, and surplus values after an array
  // separator.
  auto reply = set(OrderedJson{{"entries", OrderedJson::parse(R"([
      {"kind": "item", "id": "a", "label": "A", "enabled": true, "extra": 1},
      {"kind": "separator", "id": "x"},
      {"enabled": false, "label": "", "id": "", "kind": "item"},
      ["item", "b", "B", true],
      ["separator", 1, 2],
      {"kind": "item", "id": "a", "label": "A again", "enabled": true}])")}});
  ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump();
  EXPECT_EQ(reply["value"], nullptr);
  // Six entries give six menu items in the same order. The repeated id "a" is kept twice; it
  // neither replaces the first item nor is refused.
  EXPECT_EQ(menu_of(shell), build_tray_menu({TrayMenuEntry::item("a", "A"), TrayMenuEntry::separator(),
                                             TrayMenuEntry::item("", "", false), TrayMenuEntry::item("b", "B"),
                                             TrayMenuEntry::separator(), TrayMenuEntry::item("a", "A again")}));

  // An empty list is valid and clears the menu; it doesn't bring the default one back.
  ASSERT_TRUE(set(OrderedJson{{"entries", OrderedJson::array()}})["ok"].get<bool>());
  EXPECT_TRUE(menu_of(shell).items.empty());
}

TEST_F(SetTrayMenuTest, RefusesBadEntriesWithTheReadersMessageAndKeepsTheMenu) {
  const std::string prefix = "invalid args `entries` for command `set_tray_menu`: ";
  // The expected texts also fix which problem is reported first. An item lacking both id and label
  // names `id`; a label of 1.5 is reported as a wrong type although id is missing too. In the
  // array form the length leaves out the variant name, so ["item", "a"] has length 1, and ["item",
  // 3] fails on the type before the length.
  const std::pair<OrderedJson, std::string> cases[] = {
      {OrderedJson::object(), "command set_tray_menu missing required key entries"},
      {OrderedJson{{"entries", OrderedJson::object()}}, "invalid type: map, expected a sequence"},
      {OrderedJson{{"entries", "x"}}, "invalid type: string \"x\", expected a sequence"},
      {OrderedJson{{"entries", OrderedJson::array({5})}}, "invalid type: integer `5`, expected internally tagged enum TrayMenuEntry"},
      {OrderedJson{{"entries", OrderedJson::array({nullptr})}}, "invalid type: null, expected internally tagged enum TrayMenuEntry"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"id": "a"}])")}}, "missing field `kind`"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": 1}])")}}, "invalid type: integer `1`, expected variant identifier"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": "Item", "id": "a", "label": "A", "enabled": true}])")}},
       "unknown variant `Item`, expected `item` or `separator`"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": "item", "id": "a", "label": "A"}])")}}, "missing field `enabled`"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": "item", "enabled": true}])")}}, "missing field `id`"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": "item", "id": "a", "label": "A", "enabled": "yes"}])")}},
       "invalid type: string \"yes\", expected a boolean"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": "item", "id": 7, "label": "A", "enabled": true}])")}},
       "invalid type: integer `7`, expected a string"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": "separator"}, {"kind": "item", "label": 1.5}])")}},
       "invalid type: floating point `1.5`, expected a string"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([[]])")}}, "missing field `kind`"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([["item", "a"]])")}},
       "invalid length 1, expected struct variant TrayMenuEntry::Item with 3 elements"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([["item", "a", "A"]])")}},
       "invalid length 2, expected struct variant TrayMenuEntry::Item with 3 elements"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([["item", 3]])")}}, "invalid type: integer `3`, expected a string"},
      {OrderedJson{{"entries", OrderedJson::parse(R"([["thing"]])")}}, "unknown variant `thing`, expected `item` or `separator`"},
  };
  platform::Menu before = menu_of(shell);
  for (const auto& [args, detail] : cases) {
    auto reply = set(args);
    ASSERT_FALSE(reply["ok"].get<bool>()) << args.dump();
    EXPECT_EQ(reply["error"], prefix + detail) << args.dump();
    // Checked after each refusal, since entries must be read in full before the menu changes. In
    // the case with a valid separator ahead of a bad item, the separator must not show up.
    EXPECT_EQ(menu_of(shell), before) << args.dump();
  }
}

TEST_F(SetTrayMenuTest, ItemsOfANewMenuKeepTheirMeaning) {
  // The second item keeps the id "quit" under another label, to show that the effect of a click
  // follows the id and not the text.
  ASSERT_TRUE(set(OrderedJson{{"entries", OrderedJson::parse(R"([{"kind": "item", "id": "mine", "label": "Mine", "enabled": true},
      {"kind": "item", "id": "quit", "label": "Leave", "enabled": true}])")}})["ok"]
                  .get<bool>());
  std::uint64_t before = focus_generation();
  shell.mark();
  shell.request(OrderedJson{{"tray_click", "mine"}});
  EXPECT_EQ(shell.events_since_mark(kTrayActionEvent).size(), 1u);
  EXPECT_EQ(focus_generation(), before);
  shell.request(OrderedJson{{"tray_click", "quit"}});
  EXPECT_FALSE(shell.app().run_on_main_thread([] {}));
}

TEST(SetTrayMenuWithoutTrayTest, AnswersTrayNotFoundAfterReadingTheEntries) {
  ShellHarness shell({.run_setup = false});
  // Valid entries get past the reader, so the missing tray is what is reported.
  auto valid = shell.invoke("set_tray_menu", OrderedJson{{"entries", OrderedJson::array({OrderedJson{{"kind", "separator"}}})}});
  EXPECT_EQ(valid["error"], "tray not found");
  // Both the entries and the tray are wrong here; the reader's message wins because reading comes
  // first.
  auto invalid = shell.invoke("set_tray_menu", OrderedJson{{"entries", OrderedJson::array({OrderedJson{{"kind", "nope"}}})}});
  EXPECT_EQ(invalid["error"],
            "invalid args `entries` for command `set_tray_menu`: unknown variant `nope`, expected `item` or `separator`");
}

}  // namespace
}  // namespace zorvi::shell
