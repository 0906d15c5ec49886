// The invocation key reaches only the application's own top-level pages: a remote page, or a
// frame inside one of ours, gets no bridge and so cannot send commands.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "backend_fixture.h"
#include "support/fake_http_server.h"

namespace zorvi::desktop_testing {
namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

// Tells the fake server whether the page it runs in sees the bridge.
constexpr const char* kProbePage =
    "<!doctype html><html><body><script>"
    "fetch('/seen?bridge=' + (typeof window.__ZORVI_INTERNALS__ !== 'undefined'));"
    "</script></body></html>";

std::optional<std::string> wait_for_seen(FakeHttpServer& server, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& request : server.requests())
      if (request.path == "/seen") return request.query;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// A remote site serving the probe page.
struct RemoteSite {
  FakeHttpServer server;
  RemoteSite() {
    EXPECT_TRUE(server.start());
    server.route("GET", "/page", FakeResponse{200, {{"Content-Type", "text/html"}}, kProbePage});
    server.route("GET", "/seen", FakeResponse{200, {}, "ok"});
  }
};

TEST(InvokeKey, ARemotePageGetsNoBridge) {
  Backend& backend = Backend::get();
  RemoteSite site;
  FakeHttpServer& server = site.server;
  platform::WindowSpec window_spec;
  window_spec.label = "remote";
  window_spec.url = server.base_url() + "/page";
  window_spec.width = 300;
  window_spec.height = 200;
  window_spec.visible = false;
  ASSERT_TRUE(backend.app().create_window(window_spec));
  auto seen = wait_for_seen(server, std::chrono::seconds(20));
  ASSERT_TRUE(seen) << "the remote page did not load";
  EXPECT_EQ(*seen, "bridge=false");
}

TEST(InvokeKey, AFrameInsideOurOwnPageGetsNoBridge) {
  Backend& backend = Backend::get();
  RemoteSite site;
  FakeHttpServer& server = site.server;
  platform::WindowSpec window_spec;
  window_spec.label = "framer";
  window_spec.width = 300;
  window_spec.height = 200;
  window_spec.visible = false;
  backend.open(window_spec);
  backend.run("framer", "const f = document.createElement('iframe'); f.src = '" + server.base_url() +
                            "/page'; document.body.appendChild(f); __report({framed: true});");
  ASSERT_TRUE(backend.report("framer", [](const platform::OrderedJson& j) { return j.contains("framed"); }));
  auto seen = wait_for_seen(server, std::chrono::seconds(20));
  ASSERT_TRUE(seen) << "the frame did not load";
  EXPECT_EQ(*seen, "bridge=false");
}

}  // namespace
}  // namespace zorvi::desktop_testing
