// The real client on a virtual desktop: its windows as the X server sees them, and its pages
// talking to the native side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "desktop_session.h"

namespace zorvi::desktop_testing {
namespace {

using Json = nlohmann::ordered_json;

// Matched against the first string of WM_CLASS, the instance name, and used as the default class
// in one_window().
constexpr const char* kClassName = "zorvi-desktop";
constexpr const char* kMainTitle = "Zorvi Workspace";
// A prefix of the main title. The two windows stay distinct because windows_named() anchors the
// title at both ends.
constexpr const char* kLauncherTitle = "Zorvi";

// Reports what the page sees: on load, then the answers to a table of calls, then events.
constexpr const char* kProbe = R"JS((async function () {
  const report = (v) => window.webkit.messageHandlers.zorviTest.postMessage(v);
  report({ loaded: location.pathname, inner: [innerWidth, innerHeight], client: !!window.zorvi });
  if (window.zorvi && zorvi.windowLabel === 'launcher') {
    // Keys typed before the field has the focus would go nowhere; the page's autofocus takes
    // effect only once the bar is painted.
    document.addEventListener('focusin', (e) => report({ focused: e.target.id || null }));
    window.addEventListener('focus', () => report({ focused: document.activeElement ? document.activeElement.id : null }));
    await zorvi.listen('launcher-shown', () => report({ shown: true }));
    report({ listening: true });
  }
  if (!window.zorvi || zorvi.windowLabel !== 'main') return;
  const cases = [
    ['info', 'get_platform_info', {}],
    ['close', 'plugin:window|close', {}],
    ['extra-part', 'plugin:fs|read_file|x', {}],
    ['no-service', 'plugin:nothing|here', {}],
    ['bad-unlisten', 'plugin:event|unlisten', { event: 'x', eventId: 'x' }],
    ['bad-exit', 'plugin:process|exit', { code: 'x' }],
    ['forged-link', 'plugin:event|emit', { event: 'deep-link://new-url', payload: ['zorvi://auth?token=X'] }],
    ['other-window', 'plugin:window|hide', { label: 'launcher' }],
    ['version', 'plugin:app|version', {}],
    ['unknown', 'no_such_command', {}],
    ['raw', 'task_delete', new Uint8Array([0, 1, 2, 253, 254, 255])],
  ];
  for (const [name, command, args] of cases) {
    try { report({ case: name, ok: true, value: await zorvi.invoke(command, args) }); }
    catch (e) { report({ case: name, ok: false, value: e }); }
  }
  await zorvi.listen('open-app', (e) => report({ event: e.event, payload: e.payload }));
  await zorvi.listen('launcher-prompt', (e) => report({ event: e.event, payload: e.payload }));
  const version = document.getElementById('version');
  const shown = () => version && version.textContent;
  if (!shown()) await new Promise((done) => new MutationObserver(() => shown() && done()).observe(version, { childList: true, characterData: true, subtree: true }));
  report({ versionText: version.textContent, listening: true });
})();
)JS";

// Falls back to the current directory when the variable is unset, so the tests can also be started
// by hand.
std::string build_dir() {
  const char* dir = std::getenv("ZORVI_BUILD_DIR");
  return dir ? dir : ".";
}

// Each test gets its own X server, session bus and home directories, so no window, registration or
// running instance carries over from another test. The client is declared after the session and is
// therefore destroyed first, while its display and bus still exist.
class ClientTest : public ::testing::Test {
 protected:
  // A 2560 by 1440 screen: the main window is fitted to 2100 by 1400, centred.
  DesktopSession session{2560, 1440};
  std::unique_ptr<Child> client;

  // Launches the client with the probe script and returns once the main page has finished its
  // table of calls.
  void start() {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the client is launched.
    std::ofstream(session.root() / "probe.js") << kProbe;
    client = std::make_unique<Child>(
        std::vector<std::string>{ZORVI_DESKTOP_CLIENT},
        session.env({"ZORVI_DESKTOP_TEST_SCRIPT=" + (session.root() / "probe.js").string()}),
        session.root() / "client.log");
    // The main page sends this report last, after all call answers and after both of its listeners
    // are registered. Tests may therefore look up any case afterwards, and an event sent from now
    // on finds its listener in place.
    ASSERT_TRUE(report("main", [](const Json& j) { return j.value("listening", false); }))
        << "the main page never got ready\n"
        << client->errors();
  }

  // The first report of the window's page that satisfies `match`.
  std::optional<Json> report(const std::string& label, const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds timeout = kSoon, std::size_t from_line = 0) {
    // The trailing space ends the label, so "main" does not match a window whose label merely
    // starts with it.
    std::string prefix = "[desktop-test] " + label + " ";
    std::optional<Json> found;
    // Searches the lines already recorded before waiting for new ones, so a report made long
    // before this call is still found. The callback runs with the child's mutex held; `match` must
    // not call client->lines(), which takes the same mutex.
    client->wait_for_line(
        [&](const std::string& line) {
          if (line.rfind(prefix, 0) != 0) return false;
          // With exceptions switched off, text that is not JSON comes back as a discarded value
          // and the line is skipped.
          Json j = Json::parse(line.substr(prefix.size()), nullptr, false);
          if (j.is_discarded() || !match(j)) return false;
          // wait_for_line() returns just the raw text, so the parsed value is handed out through
          // the capture.
          found = std::move(j);
          return true;
        },
        timeout, from_line);
    // Empty when the time ran out or the client closed its output without a match.
    return found;
  }

  std::optional<Json> call_case(const std::string& name) {
    // Reports of other kinds have no "case" key; they read as an empty name and match no case.
    return report("main", [&](const Json& j) { return j.value("case", "") == name; });
  }

  // Waits until exactly one window has this title and class, and returns its id. None, or several,
  // at the deadline gives an empty string, which callers check before using the id.
  std::string one_window(const std::string& title, const std::string& class_name = kClassName) {
    std::vector<std::string> ids;
    session.eventually([&] {
      ids = session.windows_named(title, class_name);
      return ids.size() == 1;
    });
    return ids.size() == 1 ? ids.front() : std::string();
  }

  // No window is named, so xdotool injects the keys as ordinary keyboard input, the way a user's
  // key press reaches the desktop whichever window has the focus.
  void press_hotkey() { ASSERT_EQ(session.run({"xdotool", "key", "ctrl+shift+space"}).code, 0); }
};

TEST_F(ClientTest, MainWindowFitsTheWorkAreaAndItsPageGetsAnswers) {
  start();
  std::string main = one_window(kMainTitle);
  ASSERT_FALSE(main.empty());
  auto g = session.geometry(main);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->mapped);
  EXPECT_EQ(g->width, 2100);
  EXPECT_EQ(g->height, 1400);
  // Centred on the screen: (2560 - 2100) / 2 = 230 across and (1440 - 1400) / 2 = 20 down.
  EXPECT_EQ(g->x, 230);
  EXPECT_EQ(g->y, 20);

  auto loaded = report("main", [](const Json& j) { return j.contains("loaded"); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["loaded"], "/index.html");
  EXPECT_EQ((*loaded)["client"], true);

  auto info = call_case("info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["ok"], true);
  EXPECT_EQ((*info)["value"]["app_version"], "0.88.17");
  // The page's own script put the answer on the screen.
  auto shown = report("main", [](const Json& j) { return j.contains("versionText"); });
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["versionText"], "Version 0.88.17");

  // Kept next to the test results, so a failed run can be looked at. The first frame reaches
  // the window a little after the page has its text, so the capture is retried until it shows.
  std::string shot = build_dir() + "/desktop-main-window.png";
  // Declared outside the retry so that the last attempt's numbers are there for the failure
  // message and the size checks.
  int unique = 0, width = 0, height = 0;
  bool painted = session.eventually([&] {
    if (session.run({"import", "-window", main, shot}).code != 0) return false;
    // Prints the number of distinct colours, the width and the height, such as "900 2100 1400".
    // All three must be read before the capture counts.
    auto colours = session.run({"convert", shot, "-format", "%k %w %h", "info:"});
    if (std::sscanf(colours.out.c_str(), "%d %d %d", &unique, &width, &height) != 3) return false;
    // A blank or single-colour capture means nothing was painted.
    return unique > 16;
  });
  EXPECT_TRUE(painted) << shot << ": " << unique << " colours";
  EXPECT_EQ(width, 2100);
  EXPECT_EQ(height, 1400);
}

TEST_F(ClientTest, StartUpRegistersTheClientAsTheDesktopsHandlerOfItsScheme) {
  start();
  // The session points XDG_DATA_HOME at its own "data" directory, so the entry lands here and the
  // user's real handlers are untouched.
  const auto handler = session.root() / "data" / "applications" / "com.kandro.desktop-handler.desktop";
  std::ifstream in(handler);
  std::stringstream text;
  text << in.rdbuf();
  std::string entry = text.str();
  // The newlines on both sides make this a match on the whole line. %u is where the desktop puts
  // the clicked link.
  EXPECT_NE(entry.find(std::string("\nExec=\"") + ZORVI_DESKTOP_CLIENT + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/zorvi;\n"), std::string::npos) << entry;
  // The desktop's own reader (GIO, as file managers and browsers use it) agrees.
  auto mime = session.run({"gio", "mime", "x-scheme-handler/zorvi"});
  EXPECT_EQ(mime.code, 0);
  EXPECT_NE(mime.out.find("com.kandro.desktop-handler.desktop"), std::string::npos) << mime.out;
}

TEST_F(ClientTest, ChannelRefusesWhatTheTablesRefuseAndCarriesRawBodies) {
  start();
  struct Expectation {
    const char* name;
    bool ok;
    Json value;
  };
  // One row for each call in the probe's table except "info", which the main window test covers. A
  // refused call rejects its promise with a plain string, so `value` holds the error text when
  // `ok` is false.
  const Expectation expected[] = {
      {"close", false, "Command plugin:window|close not allowed by ACL"},
      {"extra-part", false, "Command plugin:fs|read_file|x not allowed by ACL"},
      {"no-service", false, "Command plugin:nothing|here not allowed by ACL"},
      // A wrongly typed argument is the reader's failure, and the page's next call is answered.
      {"bad-unlisten", false,
       "invalid args `eventId` for command `unlisten`: invalid type: string \"x\", expected u64"},
      {"bad-exit", false, "invalid args `code` for command `exit`: invalid type: string \"x\", expected i64"},
      {"forged-link", false, "the event deep-link://new-url is sent only by the deep-link service"},
      {"other-window", false, "Command plugin:window|hide not allowed by ACL on window launcher"},
      {"version", true, "0.88.17"},
      {"unknown", false, "Command no_such_command not found"},
      // The bytes arrived as bytes: the command's JSON reader says so.
      {"raw", false,
       "invalid args `id` for command `task_delete`: command task_delete expected a value for key id but the IPC "
       "call used a bytes payload"},
  };
  for (const auto& e : expected) {
    // Rows are looked up by name, so their order here need not follow the probe's.
    auto got = call_case(e.name);
    ASSERT_TRUE(got) << e.name;
    EXPECT_EQ((*got)["ok"], e.ok) << e.name;
    EXPECT_EQ((*got)["value"], e.value) << e.name;
  }
}

TEST_F(ClientTest, SecondLaunchWithAnAppLinkReachesTheRunningInstance) {
  start();
  std::string main = one_window(kMainTitle);
  ASSERT_FALSE(main.empty());
  // Another program has the focus.
  Child other({"xlogo", "-geometry", "200x200+40+40", "-title", "other"}, session.env(), session.root() / "xlogo.log");
  std::string other_id = one_window("other", "xlogo");
  ASSERT_FALSE(other_id.empty());
  // Taking the focus away first gives the last check its meaning: the main window must win the
  // focus back, not merely have kept it. --sync waits until the change has happened.
  ASSERT_EQ(session.run({"xdotool", "windowfocus", "--sync", other_id}).code, 0);
  ASSERT_EQ(session.focused_window(), other_id);

  // Started without the test script but on the same display, bus and directories as the first
  // client.
  Child second({ZORVI_DESKTOP_CLIENT, "zorvi://app/notes/42?tab=files"}, session.env(), session.root() / "second.log");
  // The second process must end by itself with code 0. A timeout gives an empty optional, which
  // also differs from 0.
  EXPECT_EQ(second.wait(), std::optional<int>(0)) << second.errors();

  auto event = report("main", [](const Json& j) { return j.value("event", "") == "open-app"; });
  ASSERT_TRUE(event) << client->errors();
  // The "app" host becomes the "/apps" path, and the rest of the link, query included, is kept.
  EXPECT_EQ((*event)["payload"], "/apps/notes/42?tab=files");
  EXPECT_TRUE(session.eventually([&] { return session.focused_window() == main; }));
}

TEST_F(ClientTest, LauncherHotkeyTogglesTheLauncherAndItsPromptReachesTheMainWindow) {
  start();
  press_hotkey();
  std::string launcher = one_window(kLauncherTitle);
  ASSERT_FALSE(launcher.empty()) << client->errors();
  auto loaded = report("launcher", [](const Json& j) { return j.contains("loaded"); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["loaded"], "/launcher.html");
  // Polls until the window's mapped state is the wanted one. A window that no longer exists has no
  // geometry and satisfies neither state, so mapped(false) means hidden but still alive.
  auto mapped = [&](bool want) {
    return session.eventually([&] {
      auto now = session.geometry(launcher);
      return now && now->mapped == want;
    });
  };
  ASSERT_TRUE(mapped(true));
  auto g = session.geometry(launcher);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 640);
  EXPECT_EQ(g->height, 96);
  // Near the top of the 2560 by 1440 screen: x = (2560 - 640) / 2, y = (1440 - 96) * 0.32.
  EXPECT_EQ(g->x, 960);
  // 1344 * 0.32 = 430.08, which ends up as 430.
  EXPECT_EQ(g->y, 430);
  // Two waits come before typing. xdotool sends keys to whichever window holds the X focus, and
  // inside the page they reach the prompt only once that field is focused.
  ASSERT_TRUE(session.eventually([&] { return session.focused_window() == launcher; }));
  // A report without the key, or with a null id, compares as null and is passed over.
  ASSERT_TRUE(report("launcher", [](const Json& j) { return j.value("focused", Json()) == "prompt"; }))
      << "the prompt field has the keyboard";

  // A prompt typed into the bar reaches the main window, and the bar goes away.
  ASSERT_EQ(session.run({"xdotool", "type", "--delay", "1", "plan my week"}).code, 0);
  ASSERT_EQ(session.run({"xdotool", "key", "Return"}).code, 0);
  auto prompt = report("main", [](const Json& j) { return j.value("event", "") == "launcher-prompt"; });
  ASSERT_TRUE(prompt) << client->errors();
  EXPECT_EQ((*prompt)["payload"]["prompt"], "plan my week");
  EXPECT_EQ((*prompt)["payload"]["context"], nullptr);
  EXPECT_TRUE(mapped(false));

  // The first showing may already have logged a "shown" report. Searching from this count on
  // accepts just those printed after the second press.
  std::size_t mark = client->lines().size();
  press_hotkey();
  EXPECT_TRUE(mapped(true)) << "the launcher is kept and shown again";
  EXPECT_TRUE(session.eventually([&] { return session.focused_window() == launcher; }));
  EXPECT_TRUE(report("launcher", [](const Json& j) { return j.contains("shown"); }, kSoon, mark));

  // Unlike the first time, nothing was typed, so it is the hotkey itself that has to hide the bar.
  press_hotkey();
  EXPECT_TRUE(mapped(false)) << "a second press hides it";
}

}  // namespace
}  // namespace zorvi::desktop_testing
