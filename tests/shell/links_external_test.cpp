/*
 * Checks what happens when a page asks to open a link in a new window. The answer is Deny in all
 * cases here: web, mail and phone links are passed to the system's handler instead, and other
 * schemes or a failed open are reported to the main window by an event. Two tests also read the
 * log, which may name the scheme but not the full URL; they run in child processes, while the rest
 * use the handler that setup installed on the main window.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "fake_shell_app.h"
#include "shell/external_links.h"

namespace zorvi::shell {
namespace {

using platform::OrderedJson;
using testing::ShellHarness;

// Collects what the facade is given. Only one receiver can ever be installed in a process, so
// the tests that read log lines run in a child process of their own.
class CollectingReceiver final : public log::Receiver {
 public:
  // Accepts all levels, so a line that holds the URL is caught whatever its level.
  bool enabled(const log::Metadata&) override { return true; }
  void log(const log::Record& record) override {
    // Guards the list in case log calls come from more than one thread.
    std::lock_guard lock(mutex);
    lines.push_back(std::string(log::level_name(record.meta.level)) + " " + std::string(record.meta.target) + " " +
                    std::string(record.message));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// In the child: installs the receiver, opens `url` through the main window's handler, prints the
// log lines, and exits 0 only when the decision was Deny and no line holds the full URL.
[[noreturn]] void open_and_report(const std::string& url, bool opener_fails) {
  // Static, because the log facade keeps using the pointer until the process ends.
  static CollectingReceiver receiver;
  // Exit code 3 tells a receiver that could not be installed from a failed check, which exits with
  // 1.
  if (!log::set_receiver(&receiver)) std::_Exit(3);
  // Setup is skipped, so the main window is created by hand just below.
  ShellHarness shell({.run_setup = false});
  platform::WindowSpec main{.label = "main"};
  (void)shell.app().create_window(main);
  if (opener_fails) shell.app().script().opener_failures.push_back("no handler for it");
  auto decision = open_external_link(shell.app(), url);
  bool leaked = false;
  for (const auto& line : receiver.lines) {
    std::fprintf(stderr, "%s\n", line.c_str());
    if (line.find(url) != std::string::npos) leaked = true;
  }
  // `_Exit` does not promise to flush streams, and the parent matches its pattern against this
  // output.
  std::fflush(stderr);
  std::_Exit(decision == platform::NewWindowDecision::Deny && !leaked ? 0 : 1);
}

TEST(ExternalLinkLogTest, ARefusedSchemeIsLoggedByItsSchemeOnly) {
  // The threadsafe style starts the test binary anew for the child, so the receiver installed
  // there never touches this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_and_report("ftp://files.example.com/secret/report.pdf", false), ::testing::ExitedWithCode(0),
              "WARN zorvi_desktop_app_lib::external_links new window: refused a ftp link");
  EXPECT_EXIT(open_and_report("javascript:alert(document.cookie)", false), ::testing::ExitedWithCode(0),
              "new window: refused a javascript link");
}

TEST(ExternalLinkLogTest, AFailedOpenIsLoggedWithTheSchemeAndTheOpenersError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_and_report("https://example.com/private?token=secret", true), ::testing::ExitedWithCode(0),
              "WARN zorvi_desktop_app_lib::external_links new window: opening a https link failed: no handler for it");
}

class ExternalLinkTest : public ::testing::Test {
 protected:
  ShellHarness shell;

  platform::NewWindowDecision open(const std::string& url) {
    // The handler is exposed by the headless window type, hence the cast; calling it directly
    // stands in for a page that opens a link.
    auto main = std::dynamic_pointer_cast<platform::headless::HeadlessWindow>(shell.app().get_window("main"));
    EXPECT_TRUE(main);
    auto handler = main->new_window_handler();
    EXPECT_TRUE(handler) << "setup gives the main window its new-window handler";
    shell.mark();
    return handler(url);
  }
};

TEST_F(ExternalLinkTest, WebMailAndPhoneLinksGoToTheSystemHandler) {
  for (const char* url : {"https://example.com/a?b=c", "http://example.com/", "mailto:someone@example.com",
                          "tel:+1555123"}) {
    EXPECT_EQ(open(url), platform::NewWindowDecision::Deny) << url;
    auto opened = shell.services_since_mark("opener");
    ASSERT_EQ(opened.size(), 1u) << url;
    EXPECT_EQ(opened[0]["url"], url);
    EXPECT_FALSE(opened[0].contains("with"));
    EXPECT_TRUE(shell.events_since_mark(kExternalLinkFailedEvent).empty());
  }
  // Just the main window, after all four links.
  EXPECT_EQ(shell.app().windows().size(), 1u);  // never an in-app window
}

TEST_F(ExternalLinkTest, OtherSchemesAndFailuresAreReportedToMain) {
  EXPECT_EQ(open("ftp://example.com/file"), platform::NewWindowDecision::Deny);
  EXPECT_TRUE(shell.services_since_mark("opener").empty());
  auto refused = shell.events_since_mark(kExternalLinkFailedEvent);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["target"], "main");
  // The payload is null, so the event tells main that a link failed but not which one.
  EXPECT_EQ(refused[0]["payload"], nullptr);

  shell.app().script().opener_failures.push_back("no browser");
  EXPECT_EQ(open("https://example.com/"), platform::NewWindowDecision::Deny);
  // Still one, because `open` sets a new mark and the refused ftp link is no longer counted.
  EXPECT_EQ(shell.events_since_mark(kExternalLinkFailedEvent).size(), 1u);
}

}  // namespace
}  // namespace zorvi::shell
