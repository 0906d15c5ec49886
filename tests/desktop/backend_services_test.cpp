// The desktop's own services behind the platform's service interfaces.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <future>

#include "backend_fixture.h"

namespace zorvi::desktop_testing {
namespace {

namespace fs = std::filesystem;
using platform::OrderedJson;
using platform::ShortcutKey;
using platform::ShortcutState;

// Reads the whole file in one go. A file that can't be opened gives an empty string instead of an
// error, so in the tests a missing file shows up as a failed comparison.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture object for each test, but Backend::get() hands out the same
// backend, so files under root, registered shortcuts and records carry over from one test to the
// next. The members initialise in the order they are declared: services and root both read
// backend, which therefore has to stay first.
class BackendServicesTest : public ::testing::Test {
 protected:
  Backend& backend = Backend::get();
  const platform::Services& services = backend.app().services();
  const fs::path root = backend.session().root();
};

TEST_F(BackendServicesTest, LaunchAtLoginIsAnAutostartEntry) {
  auto* autostart = services.autostart;
  ASSERT_TRUE(autostart);
  const fs::path entry = root / "config" / "autostart" / "com.kandro.desktop.desktop";
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(autostart->is_enabled(), true);
  std::string text = read_text(entry);
  // The backend runs inside the test process, so the program the entry has to start is the test
  // binary itself, which /proc/self/exe points to.
  auto exe = fs::read_symlink("/proc/self/exe").string();
  // The newlines on both sides pin the match to a whole line. A TryExec line, or extra arguments
  // after the quoted path, would not satisfy it.
  EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable()) << "disabling twice is no failure";
}

TEST_F(BackendServicesTest, ClipboardTextRoundTrips) {
  auto* clipboard = services.clipboard;
  ASSERT_TRUE(clipboard);
  // The three escaped bytes are one UTF-8 character, and the line break has a space on each side,
  // so both a wrong encoding and trimmed white space would break the comparison.
  const std::string text = "zorvi clipboard \xE2\x9C\x93 \n second line";
  ASSERT_TRUE(clipboard->write_text(text));
  EXPECT_EQ(clipboard->read_text(), text);
}

// A handler program that records the one argument it is started with.
fs::path install_handler(const fs::path& root, const std::string& mime) {
  fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::path script = bin / "record-open";
  // The script writes to a .tmp name and then renames it, so a test that polls for the file to
  // exist can't catch it half written. printf '%s' adds no newline, which lets the content be
  // compared with the argument exactly. The temporary stream closes at the end of the statement,
  // before the script is made executable.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (root / "opened").string() << ".tmp\" && mv \""
                        << (root / "opened").string() << ".tmp\" \"" << (root / "opened").string() << "\"\n";
  ::chmod(script.c_str(), 0755);
  fs::path apps = root / "data" / "applications";
  fs::create_directories(apps);
  std::ofstream(apps / "record-open.desktop") << "[Desktop Entry]\nType=Application\nName=Record\nExec=\""
                                               << script.string() << "\" %u\nMimeType=" << mime << ";\n";
  // Append mode keeps the associations that are already in the list.
  std::ofstream(root / "config" / "mimeapps.list", std::ios::app)
      << "[Default Applications]\n" << mime << "=record-open.desktop\n";
  // The returned path does not exist yet; it appears when the handler has run.
  return root / "opened";
}

TEST_F(BackendServicesTest, OpenerStartsTheDefaultHandlerWithTheAddressAsItIs) {
  auto* opener = services.opener;
  ASSERT_TRUE(opener);
  fs::path opened = install_handler(root, "x-scheme-handler/zorvitest");
  // Text that a shell would act on stays text: the handler gets it as one argument.
  const std::string url = "zorvitest://open/$(touch%20pwned)?a=1&b=`id`";
  // The outer poll repeats the launch if open_url fails or if no file turns up within five
  // seconds. The handler may thus run more than once, which does no harm because each run records
  // the same address.
  bool launched = backend.session().eventually([&] {
    if (!opener->open_url(url)) return false;
    return backend.session().eventually([&] { return fs::exists(opened); }, std::chrono::seconds(5));
  });
  ASSERT_TRUE(launched);
  // The match is exact: %20 must not be decoded, and the substitutions and the & must arrive as
  // written.
  EXPECT_EQ(read_text(opened), url);
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  // Three different failures follow: a scheme without a handler, a string that is no URL, and a
  // valid URL with a named application that does not exist. Only the first result is kept, because
  // its error text is checked as well.
  auto nothing = opener->open_url("zorvi-nobody-handles-this://x");
  ASSERT_FALSE(nothing);
  EXPECT_FALSE(nothing.error().empty());
  EXPECT_FALSE(opener->open_url("not a url"));
  EXPECT_FALSE(opener->open_url("https://example.com/", std::string("no-such-application")));
}

TEST_F(BackendServicesTest, DeepLinksComeFromASecondLaunchWithOneLinkOnly) {
  auto* deep_link = services.deep_link;
  ASSERT_TRUE(deep_link);
  auto none = deep_link->get_current();
  // There are two layers here: the result says whether the question could be answered, and the
  // optional inside it says whether there are links.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "this launch had no links";
  std::vector<OrderedJson> announced;
  std::mutex mutex;
  auto id = backend.app().listen("deep-link://new-url", [&](const OrderedJson& payload) {
    std::lock_guard lock(mutex);
    announced.push_back(payload);
  });
  // args holds the program name first, as argv does, so a launch with one link has two entries.
  struct Case {
    std::vector<std::string> args;
    bool announces;
  };
  // Only a zorvi link that stands alone after the program name counts. The first case raises the
  // count from 0 to 1. The second also carries a zorvi link, but the extra argument makes three
  // entries and the count stays at 1.
  const Case cases[] = {
      {{"zorvi-desktop", "zorvi://app/notes"}, true},
      {{"zorvi-desktop", "zorvi://auth?token=t", "--extra"}, false},
      {{"zorvi-desktop", "https://example.com/"}, false},
      {{"zorvi-desktop", "not a url"}, false},
      {{"zorvi-desktop"}, false},
  };
  for (const auto& c : cases) {
    std::size_t before = announced.size();
    // The listener takes the same mutex, so the lock is acquired only after this call; holding it
    // across the call could deadlock. The count is compared without polling, which means the
    // announcement has to be delivered before the call returns.
    deep_link->handle_cli_arguments(c.args);
    std::lock_guard lock(mutex);
    EXPECT_EQ(announced.size(), before + (c.announces ? 1 : 0)) << c.args.size();
  }
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0], OrderedJson::array({"zorvi://app/notes"}));
  // The rejected launches came after the accepted one, so this also shows that they did not
  // replace or clear the current link.
  auto current = deep_link->get_current();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(**current, std::vector<std::string>{"zorvi://app/notes"});
  // The listener refers to locals of this test and must not outlive them.
  backend.app().unlisten(id);

  ASSERT_TRUE(deep_link->register_scheme("zorvi-second"));
  // gio is a separate process, so it sees the association the way other programs on the desktop
  // do.
  auto mime = backend.session().run({"gio", "mime", "x-scheme-handler/zorvi-second"});
  EXPECT_NE(mime.out.find("com.kandro.desktop-handler.desktop"), std::string::npos) << mime.out;
}

TEST_F(BackendServicesTest, GlobalShortcutsAreGrabbedForTheWholeDesktop) {
  auto* shortcuts = services.shortcuts;
  ASSERT_TRUE(shortcuts);
  ShortcutKey key{.ctrl = true, .shift = false, .alt = true, .super = false, .key = "KeyJ"};
  ASSERT_TRUE(shortcuts->register_shortcut(key));
  EXPECT_TRUE(shortcuts->is_registered(key));
  // The refused second attempt must leave the first registration working, since the presses below
  // are counted on it.
  auto again = shortcuts->register_shortcut(key);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already registered"), std::string::npos) << again.error();

  // Pressed anywhere on the desktop, even with Num Lock on.
  ASSERT_EQ(backend.session().run({"xdotool", "key", "ctrl+alt+j"}).code, 0);
  // X key grabs match the modifier state exactly, and Num Lock is one of those modifiers, so a
  // grab for Ctrl+Alt+J alone would miss this press. The second Num_Lock switches the lock back
  // for the tests that follow.
  ASSERT_EQ(backend.session().run({"xdotool", "key", "Num_Lock", "ctrl+alt+j", "Num_Lock"}).code, 0);
  auto presses = [&](ShortcutState state) {
    int n = 0;
    for (const auto& [k, s] : backend.recorded().shortcuts) n += (k == key && s == state);
    return n;
  };
  // A release follows its press, so once two releases are recorded both presses must be there too.
  // The exact count afterwards then also catches a press that was reported twice.
  EXPECT_TRUE(backend.eventually([&](const Backend::Recorded&) { return presses(ShortcutState::Released) == 2; }));
  EXPECT_EQ(presses(ShortcutState::Pressed), 2);

  ASSERT_TRUE(shortcuts->unregister_shortcut(key));
  EXPECT_FALSE(shortcuts->is_registered(key));
  // Unlike disabling autostart twice, removing a shortcut that is not registered is an error.
  EXPECT_FALSE(shortcuts->unregister_shortcut(key));
  EXPECT_FALSE(shortcuts->register_shortcut(ShortcutKey{.ctrl = true, .key = "NoSuchKey"}));
}

TEST_F(BackendServicesTest, AShortcutAnotherProgramHoldsIsReportedAsAlreadyRegistered) {
  auto& session = backend.session();
  // The real client grabs its launcher shortcut, Ctrl+Shift+Space, during setup, before its
  // main page loads and reports.
  const fs::path probe = root / "loaded-probe.js";
  std::ofstream(probe) << "window.webkit.messageHandlers.zorviTest.postMessage({ loaded: location.pathname });";
  fs::create_directories(root / "other-runtime");
  // The XDG base directory specification requires a runtime directory that only its owner can
  // access.
  fs::permissions(root / "other-runtime", fs::perms::owner_all, fs::perm_options::replace);
  Child other({ZORVI_DESKTOP_CLIENT},
              session.env({"XDG_RUNTIME_DIR=" + (root / "other-runtime").string(),
                           "ZORVI_DESKTOP_TEST_SCRIPT=" + probe.string()}),
              root / "other-client.log");
  ASSERT_TRUE(other.wait_for_line([](const std::string& l) { return l.rfind("[desktop-test] main ", 0) == 0; }))
      << other.errors();

  ShortcutKey launcher{.ctrl = true, .shift = true, .alt = false, .super = false, .key = "Space"};
  // X lets only one client hold a given key grab, so the refusal here comes from the other
  // process. It must read like the refusal of a duplicate within this process, while is_registered
  // stays false because this backend does not hold the key.
  auto registered = backend.app().services().shortcuts->register_shortcut(launcher);
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().find("already registered"), std::string::npos) << registered.error();
  EXPECT_FALSE(backend.app().services().shortcuts->is_registered(launcher));
}

TEST_F(BackendServicesTest, NotificationsWithoutANotificationServerFailWithAReason) {
  auto* notifications = services.notifications;
  ASSERT_TRUE(notifications);
  auto shown = notifications->show(platform::Notification{"Zorvi is still running", "Find it in the tray."});
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("could not be shown"), std::string::npos) << shown.error();
}

TEST_F(BackendServicesTest, NativeDialogsAnswerOnTheMainThread) {
  auto& session = backend.session();
  auto* dialogs = services.dialogs;
  ASSERT_TRUE(dialogs);
  // Focus can only go to the dialog once it is on the screen.
  auto dismiss = [&](const std::string& title) {
    return session.eventually([&] {
      auto ids = session.windows_named(title);
      if (ids.size() != 1) return false;
      auto g = session.geometry(ids[0]);
      return g && g->mapped && session.run({"xdotool", "windowfocus", "--sync", ids[0]}).code == 0 &&
             session.run({"xdotool", "key", "Escape"}).code == 0;
    });
  };

  std::promise<std::pair<std::optional<fs::path>, bool>> folder;
  // The thread has to be checked inside the callback, because the test body itself runs on another
  // thread. The promise carries both values back.
  dialogs->pick_folder("Pick a test folder", [&](std::optional<fs::path> picked) {
    folder.set_value({picked, backend.app().is_main_thread()});
  });
  ASSERT_TRUE(dismiss("Pick a test folder"));
  auto f = folder.get_future();
  // The bounded wait comes first because get() alone would block forever if the callback never
  // ran.
  ASSERT_EQ(f.wait_for(kSoon), std::future_status::ready);
  auto [picked, on_main] = f.get();
  EXPECT_FALSE(picked) << "a cancelled pick picks nothing";
  EXPECT_TRUE(on_main);

  std::promise<bool> confirmed;
  dialogs->confirm("Confirm test", "Really?", [&](bool yes) { confirmed.set_value(yes); });
  ASSERT_TRUE(dismiss("Confirm test"));
  auto c = confirmed.get_future();
  ASSERT_EQ(c.wait_for(kSoon), std::future_status::ready);
  EXPECT_FALSE(c.get());

  // A message box does not wait for the user.
  ASSERT_TRUE(dialogs->message("Message test", "Hello", platform::MessageKind::Info));
  // The box is still there to be dismissed after message() has returned, and closing it keeps it
  // from taking the focus in later tests.
  EXPECT_TRUE(dismiss("Message test"));
}

}  // namespace
}  // namespace zorvi::desktop_testing
