#pragma once
// The whole shell on the headless backend, driven through the control protocol: the production
// builder (services, hooks, setup), XDG folders in a temporary directory, captured output, and
// focus settles that run only when a test says so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/modules.h"
#include "assets/frontend.h"
#include "base/time.h"
#include "context/app_context.h"
#include "platform/headless/headless_app.h"
#include "shell/focus.h"
#include "shell/launcher_hotkey.h"
#include "shell/run.h"
#include "support/temp_dir.h"

namespace zorvi::shell::testing {

using platform::OrderedJson;

// The shared temporary folder of every test.
using TempDir = testsupport::TempDir;

// Sets environment variables for a scope and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Focus settles wait on a clock that moves only when a test says so; a settle that comes due
// runs on the test's own thread, inside advance().
class ManualSettles {
 public:
  ManualSettles() { previous_ = set_focus_settle_environment(FocusSettleEnvironment{.clock = &clock}); }
  ~ManualSettles() { set_focus_settle_environment(previous_); }

  std::size_t pending() const { return clock.waiters(); }
  // Moves the clock past every settle set so far.
  void run_all() { clock.advance(kFocusSettleDelay); }

  base::ManualClock clock{base::ManualClock::SleepMode::Block};

 private:
  FocusSettleEnvironment previous_;
};

struct HarnessOptions {
  std::vector<std::string> args{"/usr/bin/zorvi-desktop"};
  bool run_setup = true;
  std::function<void(context::AppContext&)> edit_context;
  std::function<void(platform::headless::HeadlessApp&, const std::filesystem::path& dir)> before_setup;
};

class ShellHarness {
 public:
  explicit ShellHarness(HarnessOptions options = {}) {
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    env_.set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    set_current_launcher_shortcut(std::string(kDefaultLauncherShortcut));
    // Left open on purpose: threads started by setup may hold the application past the test.
    out_ = std::tmpfile();
    auto context = context::build_app_context(assets::frontend());
    EXPECT_TRUE(context.has_value());
    if (options.edit_context) options.edit_context(*context);
    platform::AppBuilder builder = make_app_builder(app::modules());
    setup_ = builder.setup;
    app_ = std::make_shared<platform::headless::HeadlessApp>(
        std::move(builder), std::move(*context), platform::LaunchOptions{platform::Backend::Headless, options.args},
        out_);
    if (options.before_setup) options.before_setup(*app_, dir_.path());
    if (options.run_setup) {
      setup_result_ = setup_(*app_);
      app_->drain();
    }
  }
  ~ShellHarness() {
    // Ends the loop, so threads that post to the main thread stop.
    app_->exit(0);
    app_->drain();
  }

  platform::headless::HeadlessApp& app() { return *app_; }
  std::shared_ptr<platform::headless::HeadlessApp> handle() { return app_; }
  const std::expected<void, std::string>& setup_result() const { return setup_result_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path app_data_dir() const { return dir_.path() / "config" / "com.kandro.desktop"; }

  // One control-protocol request; returns its reply line.
  OrderedJson request(OrderedJson r) {
    int id = next_id_++;
    r["id"] = id;
    app_->drain();  // work already posted to the main thread runs before the request, as in the loop
    app_->handle_request(r);
    app_->drain();
    for (auto& line : lines())
      if (line.contains("id") && line["id"] == id) return line;
    ADD_FAILURE() << "no reply to " << r.dump();
    return OrderedJson();
  }
  OrderedJson invoke(const std::string& name, OrderedJson args = OrderedJson::object(), const std::string& window = "main") {
    return request(OrderedJson{{"invoke", name}, {"window", window}, {"args", std::move(args)}});
  }
  OrderedJson window(const std::string& label) {
    OrderedJson reply = request(OrderedJson{{"windows", true}});
    for (auto& w : reply["value"])
      if (w["label"] == label) return w;
    return OrderedJson();
  }

  std::vector<OrderedJson> lines() {
    std::fflush(out_);
    std::vector<OrderedJson> out;
    std::FILE* f = std::fopen(("/proc/self/fd/" + std::to_string(fileno(out_))).c_str(), "r");
    if (!f) return out;
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      out.push_back(OrderedJson::parse(line));
      line.clear();
    }
    std::fclose(f);
    return out;
  }
  // Output lines from here on only.
  void mark() { mark_ = lines().size(); }
  std::vector<OrderedJson> lines_since_mark() {
    auto all = lines();
    return std::vector<OrderedJson>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
  }
  std::vector<OrderedJson> events_since_mark(std::string_view name) {
    std::vector<OrderedJson> out;
    for (auto& line : lines_since_mark())
      if (line.contains("event") && line["event"] == name) out.push_back(line);
    return out;
  }
  std::vector<OrderedJson> services_since_mark(std::string_view service) {
    std::vector<OrderedJson> out;
    for (auto& line : lines_since_mark())
      if (line.contains("service") && line["service"] == service) out.push_back(line);
    return out;
  }

  ManualSettles settles;

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::FILE* out_ = nullptr;
  platform::SetupHook setup_;
  std::shared_ptr<platform::headless::HeadlessApp> app_;
  std::expected<void, std::string> setup_result_;
  int next_id_ = 1000;
  std::size_t mark_ = 0;
};

}  // namespace zorvi::shell::testing
