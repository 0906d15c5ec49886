/*
 * Follows a link from its text to the route or token that the main window picks up. The parsing
 * tests pin which app links become a route and which token a sign-in link yields. The event tests
 * deliver URL lists to a running shell, which stores the result in a slot, announces it and asks
 * for focus. Links can also arrive with the first launch, where they are only stored, or from a
 * second launch, which forwards them as the same deep link event. Taking a pending link empties
 * its slot, so the order of `take` calls matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/url.h"
#include "fake_shell_app.h"
#include "shell/app_link.h"
#include "shell/deep_links.h"
#include "shell/pending_links.h"

namespace zorvi::shell {
namespace {

using platform::OrderedJson;
using testing::ShellHarness;

// A URL that does not parse and a link that is refused would both give nullopt. The expectation
// keeps them apart, so an entry among the refused links cannot pass merely because its text was no
// URL.
std::optional<std::string> route_of(const std::string& text) {
  auto url = base::Url::parse(text);
  EXPECT_TRUE(url) << text;
  if (!url) return std::nullopt;
  return parse_app_link(*url);
}

// The route is "/apps" followed by the path and, if there is one, the query. The long entries sit
// right at the limits: eight segments and a query of 2048 characters.
TEST(AppLinkTest, ValidLinksGiveTheirRoute) {
  const std::pair<std::string, std::string> cases[] = {
      {"zorvi://app/notes", "/apps/notes"},
      {"zorvi://app/notes/42?tab=files", "/apps/notes/42?tab=files"},
      {"zorvi://app:8080/x", "/apps/x"},           // the port is ignored
      {"zorvi://user:pw@app/x", "/apps/x"},        // so is user information
      {"ZORVI://app/x", "/apps/x"},                // the parser lower-cases the scheme
      {"zorvi://app/.a/a.b/1.2/A-Z_a~z", "/apps/.a/a.b/1.2/A-Z_a~z"},
      {"zorvi://app/1/2/3/4/5/6/7/8", "/apps/1/2/3/4/5/6/7/8"},
      {"zorvi://app/x?" + std::string(2048, 'q'), "/apps/x?" + std::string(2048, 'q')},
      {"zorvi://app/x?a=%20b", "/apps/x?a=%20b"},  // the query stays as written
  };
  for (const auto& [link, route] : cases) EXPECT_EQ(route_of(link), route) << link;
}

// Each link breaks a rule that the accepted ones keep; "1/2/3/4/5/6/7/8/9", for instance, has one
// segment too many. Segments may contain points, as ".a" does, but may not consist of points
// alone.
TEST(AppLinkTest, EveryRuleThatFailsGivesNothing) {
  const std::string cases[] = {
      "zorvi://app",            // no path
      "zorvi://app/",           // one empty segment
      "zorvi://app/a//b",       // empty segment
      "zorvi://app/a/",         // empty last segment
      "zorvi://app/1/2/3/4/5/6/7/8/9",
      "zorvi://app/...",        // points only
      "zorvi://app/x/..../y",
      "zorvi://app/caf%C3%A9",  // a percent escape
      "zorvi://app/café",       // non-ASCII becomes an escape
      "zorvi://app/a+b",
      "zorvi://app/a%2Fb",
      "zorvi://APP/x",          // the host keeps its case for this scheme
      "zorvi://auth/x",
      "zorvi:app/x",            // no host at all
      "zorvi://app/x?",         // an empty query
      "zorvi://app/x#part",     // a fragment
      "zorvi://app/x#",         // even an empty one
      "https://app/x",
      "other://app/x",
  };
  for (const auto& link : cases) EXPECT_EQ(route_of(link), std::nullopt) << link;
  // One character over the longest accepted query.
  EXPECT_EQ(route_of("zorvi://app/x?" + std::string(2049, 'q')), std::nullopt);
}

// An empty string means that a token is present but empty, nullopt that there is none. In
// `a%2Bb+c` the plain plus becomes a blank and `%2B` becomes a plus, giving "a+b c"; decoding the
// escape first would turn both into blanks. The empty pair between the two ampersands is skipped.
TEST(MagicLinkTest, TheFirstTokenDecodedAsAFormWouldDecodeIt) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"zorvi://auth?token=abc", "abc"},
      {"zorvi://auth?token=first&token=second", "first"},
      {"zorvi://auth?token=", ""},
      {"zorvi://auth?token", ""},
      {"zorvi://auth?x=1&&token=a%2Bb+c", "a+b c"},
      {"zorvi://auth/path?token=t", "t"},
      {"zorvi://auth?tok=x", std::nullopt},
      {"zorvi://auth", std::nullopt},
      {"zorvi://AUTH?token=t", std::nullopt},
      {"zorvi://app/x?token=t", std::nullopt},
  };
  for (const auto& [link, token] : cases) {
    auto url = base::Url::parse(link);
    ASSERT_TRUE(url) << link;
    EXPECT_EQ(magic_link_token(*url), token) << link;
  }
}

class DeepLinkEventTest : public ::testing::Test {
 protected:
  ShellHarness shell;

  // Marks before emitting, so the checks that follow see only the events this payload caused.
  void deliver(OrderedJson payload) {
    shell.mark();
    shell.request(OrderedJson{{"emit", kDeepLinkEvent}, {"payload", std::move(payload)}});
  }
  // Reads a slot and clears it, so a second call gives null until another link is stored.
  OrderedJson take(const std::string& command) { return shell.invoke(command)["value"]; }
};

// The link is both stored and announced: the event reaches a page that is already listening, while
// the slot keeps the route until it is asked for.
TEST_F(DeepLinkEventTest, AnAppLinkIsStoredAnnouncedToMainAndFocusesOnce) {
  std::uint64_t before = focus_generation();
  deliver(OrderedJson::array({"zorvi://app/notes"}));
  auto events = shell.events_since_mark(kOpenAppEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["target"], "main");
  EXPECT_EQ(events[0]["payload"], "/apps/notes");
  EXPECT_EQ(focus_generation(), before + 1);
  EXPECT_EQ(take("take_pending_app_link"), "/apps/notes");
  EXPECT_EQ(take("take_pending_app_link"), nullptr);
}

// The slot holds one route, so the later link overwrites the earlier, while the events keep the
// order of the list.
TEST_F(DeepLinkEventTest, OfTwoAppLinksTheSecondStaysAndBothAreAnnounced) {
  deliver(OrderedJson::array({"zorvi://app/one", "zorvi://app/two"}));
  auto events = shell.events_since_mark(kOpenAppEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["payload"], "/apps/one");
  EXPECT_EQ(events[1]["payload"], "/apps/two");
  EXPECT_EQ(take("take_pending_app_link"), "/apps/two");
}

TEST_F(DeepLinkEventTest, ASignInLinkStoresAndAnnouncesItsFirstTokenToEveryWindow) {
  deliver(OrderedJson::array({"zorvi://auth?token=one&token=two"}));
  auto events = shell.events_since_mark(kMagicLinkTokenEvent);
  ASSERT_EQ(events.size(), 1u);
  // The star addresses all windows, unlike an app link, which goes to "main" alone.
  EXPECT_EQ(events[0]["target"], "*");
  EXPECT_EQ(events[0]["payload"], "one");
  EXPECT_EQ(take("take_pending_magic_link"), "one");
  EXPECT_EQ(take("take_pending_magic_link"), nullptr);

  deliver(OrderedJson::array({"zorvi://auth?token="}));
  ASSERT_EQ(shell.events_since_mark(kMagicLinkTokenEvent).size(), 1u);
  // An empty token is stored and announced like any other; a link without the parameter, as below,
  // does neither.
  EXPECT_EQ(take("take_pending_magic_link"), "");

  deliver(OrderedJson::array({"zorvi://auth?other=1"}));
  EXPECT_TRUE(shell.events_since_mark(kMagicLinkTokenEvent).empty());
  EXPECT_EQ(take("take_pending_magic_link"), nullptr);
}

// The whole list is checked before any link is acted on. Otherwise the valid first element would
// already have been stored and announced when the bad second one was reached. A payload that is no
// array, even a single valid URL, counts as bad too.
TEST_F(DeepLinkEventTest, OneBadElementVoidsTheWholeEvent) {
  const OrderedJson payloads[] = {
      OrderedJson::array({"zorvi://app/ok", 5}),
      OrderedJson::array({"zorvi://app/ok", "not a url"}),
      OrderedJson::array({"zorvi://app/ok", nullptr}),
      OrderedJson("zorvi://app/ok"),
      OrderedJson::object({{"url", "zorvi://app/ok"}}),
      OrderedJson(nullptr),
  };
  for (const auto& payload : payloads) {
    std::uint64_t before = focus_generation();
    deliver(payload);
    EXPECT_TRUE(shell.events_since_mark(kOpenAppEvent).empty()) << payload.dump();
    EXPECT_EQ(focus_generation(), before) << payload.dump();
    EXPECT_EQ(take("take_pending_app_link"), nullptr) << payload.dump();
  }
}

// A well-formed list asks for focus once, whatever its links turn out to be, and even when it is
// empty.
TEST_F(DeepLinkEventTest, AnEmptyListOrUnknownLinksStillFocus) {
  for (const OrderedJson& payload : {OrderedJson::array(), OrderedJson::array({"zorvi://elsewhere/x", "https://example.com/"})}) {
    std::uint64_t before = focus_generation();
    deliver(payload);
    EXPECT_EQ(focus_generation(), before + 1) << payload.dump();
    EXPECT_TRUE(shell.events_since_mark(kOpenAppEvent).empty());
    EXPECT_TRUE(shell.events_since_mark(kMagicLinkTokenEvent).empty());
  }
}

TEST(DeepLinkStateTest, AnnouncesEvenWhenTheSlotsAreNotRegistered) {
  // Without setup the slots do not exist, so the handler is called directly. It must skip the
  // storing and still send both events, while the take command answers with an error.
  ShellHarness bare({.run_setup = false});
  bare.mark();
  handle_deep_link_urls(bare.app(), OrderedJson::array({"zorvi://app/x", "zorvi://auth?token=t"}));
  EXPECT_EQ(bare.events_since_mark(kOpenAppEvent).size(), 1u);
  EXPECT_EQ(bare.events_since_mark(kMagicLinkTokenEvent).size(), 1u);
  auto reply = bare.invoke("take_pending_magic_link");
  EXPECT_FALSE(reply["ok"].get<bool>());
  EXPECT_EQ(reply["error"].get<std::string>().rfind(
                "state not managed for field `state` on command `take_pending_magic_link`", 0),
            0u)
      << reply.dump();
}

TEST(StartupLinkTest, LinksOfTheLaunchAreStoredWithoutEventOrFocus) {
  // Read before the shell is built, since the launch link is handled during construction.
  std::uint64_t before = focus_generation();
  ShellHarness shell({.args = {"/usr/bin/zorvi-desktop", "zorvi://auth?token=a&token=b"}});
  EXPECT_EQ(focus_generation(), before);
  for (auto& line : shell.lines()) {
    // Looks through the whole log rather than from a mark, so an event sent during setup would be
    // found as well.
    if (!line.contains("event")) continue;
    EXPECT_NE(line["event"], kMagicLinkTokenEvent);
    EXPECT_NE(line["event"], kOpenAppEvent);
  }
  EXPECT_EQ(shell.invoke("take_pending_magic_link")["value"], "a");
  EXPECT_EQ(shell.invoke("take_pending_app_link")["value"], nullptr);

  ShellHarness app_link({.args = {"/usr/bin/zorvi-desktop", "zorvi://app/notes/1"}});
  EXPECT_EQ(app_link.invoke("take_pending_app_link")["value"], "/apps/notes/1");
  EXPECT_EQ(app_link.invoke("take_pending_magic_link")["value"], nullptr);

  // The host keeps its case for this scheme, so AUTH is not the sign-in host and nothing is
  // stored.
  ShellHarness capitals({.args = {"/usr/bin/zorvi-desktop", "zorvi://AUTH?token=x"}});
  EXPECT_EQ(capitals.invoke("take_pending_magic_link")["value"], nullptr);
}

class SecondLaunchTest : public ::testing::Test {
 protected:
  ShellHarness shell;

  // Brings the window back from the tray, as only a focus request can.
  bool launch_shows_main(const OrderedJson& args) {
    // Main has to be hidden first; otherwise its being visible afterwards would prove nothing.
    shell.request(OrderedJson{{"window_event", "close_requested"}, {"window", "main"}});
    EXPECT_FALSE(shell.window("main")["visible"].get<bool>());
    shell.mark();
    shell.request(OrderedJson{{"second_instance", args}, {"cwd", "/somewhere"}});
    return shell.window("main")["visible"].get<bool>();
  }
};

TEST_F(SecondLaunchTest, ProgramAndOneSignInLinkStoresEmitsAndFocuses) {
  EXPECT_TRUE(launch_shows_main(OrderedJson::array({"/usr/bin/zorvi-desktop", "zorvi://auth?token=t"})));
  auto forwarded = shell.events_since_mark(kDeepLinkEvent);
  ASSERT_EQ(forwarded.size(), 1u);
  // The program path is dropped, and the link goes out as a one-element list, the form the deep
  // link handler expects.
  EXPECT_EQ(forwarded[0]["payload"], OrderedJson::array({"zorvi://auth?token=t"}));
  auto tokens = shell.events_since_mark(kMagicLinkTokenEvent);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["payload"], "t");
  EXPECT_EQ(shell.invoke("take_pending_magic_link")["value"], "t");
}

// A link is forwarded only from a list of exactly two arguments whose second is a URL with the
// app's scheme. The first case holds a valid sign-in link, yet the third argument rules it out.
// The window comes forward in all cases.
TEST_F(SecondLaunchTest, AnyOtherArgumentListOnlyFocuses) {
  const OrderedJson cases[] = {
      OrderedJson::array({"/usr/bin/zorvi-desktop", "zorvi://auth?token=t", "--extra"}),
      OrderedJson::array({"/usr/bin/zorvi-desktop"}),
      OrderedJson::array(),
      OrderedJson::array({"/usr/bin/zorvi-desktop", "not a url"}),
      OrderedJson::array({"/usr/bin/zorvi-desktop", "https://example.com/?token=t"}),
  };
  for (const auto& args : cases) {
    EXPECT_TRUE(launch_shows_main(args)) << args.dump();
    EXPECT_TRUE(shell.events_since_mark(kDeepLinkEvent).empty()) << args.dump();
    EXPECT_TRUE(shell.events_since_mark(kMagicLinkTokenEvent).empty()) << args.dump();
  }
  EXPECT_EQ(shell.invoke("take_pending_magic_link")["value"], nullptr);
}

}  // namespace
}  // namespace zorvi::shell
