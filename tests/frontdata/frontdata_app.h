/*
 * Lets a test call the module's commands from its own thread and block until the answer is there.
 * call() puts a ReplyWaiter on the stack, start() builds a request whose reply handle leads to
 * that waiter, and dispatch() finds the command in a table made from this module alone. The
 * constructor returns only once the loop has reported Ready, so calls can follow at once. Work
 * that belongs on the loop's thread goes through on_main(), which control() uses as well.
 */
#pragma once
// The front-end data module on a headless application in this process: its loop runs on a
// thread of its own, with windows "main" and "launcher" and the module's states and hooks, and
// calls go straight to the module's commands.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "assets/frontend.h"
#include "context/app_context.h"
#include "frontdata/module.h"
#include "platform/dispatcher.h"
#include "platform/headless/headless_app.h"
#include "support/temp_dir.h"

namespace zorvi::frontdata::testing {

using platform::OrderedJson;

// Keeps the latest reply and the number of replies under one mutex, since the reply may come from
// another thread than the one waiting.
class ReplyWaiter {
 public:
  // The sink holds a bare pointer to this waiter, so the waiter must outlive every use of the
  // sink.
  platform::ReplySink sink() {
    return [this](platform::Reply reply) {
      std::lock_guard lock(mutex_);
      reply_ = std::move(reply);
      ++count_;
      cv_.notify_all();
    };
  }
  // The bound only keeps a broken test from hanging.
  platform::Reply wait() {
    std::unique_lock lock(mutex_);
    // The predicate looks at the count, so a reply that came before wait() was called is returned
    // at once. On a timeout the result is a failed reply, for which error_of() gives "no reply".
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ > 0; }))
      return platform::Reply{false, OrderedJson("no reply")};
    return reply_;
  }
  // Shows a command that replies more than once, which wait() alone would not reveal, as it
  // returns after the first reply.
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  platform::Reply reply_;
  int count_ = 0;
};

struct CallOptions {
  std::string window = "main";
  std::vector<platform::Header> headers;
};

// A successful or non-JSON reply gives a marker text instead of throwing, so a comparison with the
// expected error fails with a readable message. Errors that are not strings are compared as their
// JSON dump.
inline std::string error_of(const platform::Reply& reply) {
  const auto* json = std::get_if<OrderedJson>(&reply.value);
  if (reply.ok || json == nullptr) return "(not a failure)";
  return json->is_string() ? json->get<std::string>() : json->dump();
}

class FrontdataApp {
 public:
  // The XDG variables are set before the app is built, so that the paths it derives from them lie
  // in the temporary home. They belong to the whole process, so a later instance points them at
  // its own folder.
  FrontdataApp() {
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    platform::AppBuilder builder;
    // Both windows exist before install_states() runs. A window that cannot be made ends the setup
    // with its error.
    builder.setup = [](platform::App& app) -> std::expected<void, std::string> {
      for (const char* label : {"main", "launcher"}) {
        platform::WindowSpec window_spec;
        window_spec.label = label;
        // A small main page keeps the captures quick.
        window_spec.width = std::string_view(label) == "main" ? 400 : 640;
        window_spec.height = std::string_view(label) == "main" ? 300 : 96;
        if (auto made = app.create_window(window_spec); !made) return std::unexpected(made.error());
      }
      return install_states(app);
    };
    // A page that starts loading and a window that is destroyed both release what the module holds
    // for that label.
    builder.on_page_load = [](platform::App& app, const std::string& label, const platform::PageLoadEvent& event) {
      if (event.phase == platform::PageLoadPhase::Started) window_released(app, label);
    };
    builder.on_window_event = [](platform::App& app, platform::Window& window, const platform::WindowEvent& event) {
      if (event.kind == platform::WindowEventKind::Destroyed) window_released(app, window.label());
    };
    auto context = context::build_app_context(assets::frontend());
    app_ = std::make_shared<platform::headless::HeadlessApp>(
        std::move(builder), std::move(*context), platform::LaunchOptions{platform::Backend::Headless, {"zorvi-desktop"}},
        output_);
    // The loop's callback refers to this local promise, so Ready may arrive only once: the promise
    // is gone after the constructor, and setting it twice would throw.
    std::promise<void> ready;
    auto started = ready.get_future();
    loop_ = std::thread([this, &ready] {
      app_->run([&ready](platform::App&, platform::RunEvent event) {
        if (event == platform::RunEvent::Ready) ready.set_value();
      }, false);
    });
    started.wait();
  }

  // The order matters: exit() ends the loop, join() waits for its thread, and only then is the
  // output closed that the app was given. Destroying a thread that was not joined would terminate
  // the process.
  ~FrontdataApp() {
    app_->exit(0);
    loop_.join();
    std::fclose(output_);
  }

  platform::headless::HeadlessApp& app() { return *app_; }
  std::filesystem::path local_data_dir() const { return home_ / "data" / app_->context().config.identifier; }

  // Runs `fn` on the loop's thread and waits for it.
  void on_main(std::function<void()> fn) {
    // The lambda below can take everything by reference because this call does not return until it
    // has run.
    std::promise<void> done;
    auto finished = done.get_future();
    app_->run_on_main_thread([&] {
      fn();
      done.set_value();
    });
    finished.wait();
  }

  // A control-protocol request, as the test driver would send it.
  void control(const OrderedJson& request) {
    on_main([&] { app_->handle_request(request); });
  }

  // Starts a call; its reply arrives in `waiter`.
  void start(ReplyWaiter& waiter, std::string name, platform::CommandBody body = OrderedJson::object(), CallOptions options = {}) {
    platform::CommandRequest request;
    request.name = std::move(name);
    request.body = std::move(body);
    request.headers = platform::Headers(std::move(options.headers));
    request.caller = {options.window, options.window, "zorvi-app://localhost/index.html"};
    // The reply may come after start() has returned, so the caller keeps the waiter alive until
    // then.
    request.reply = platform::ReplyHandle(waiter.sink());
    dispatch(request);
  }

  platform::Reply call(std::string name, platform::CommandBody body = OrderedJson::object(), CallOptions options = {}) {
    ReplyWaiter waiter;
    start(waiter, std::move(name), std::move(body), std::move(options));
    return waiter.wait();
  }

 private:
  // The command table is built at compile time and shared by all calls. A request that is not
  // dispatched fails the test under its command name.
  void dispatch(platform::CommandRequest& request) {
    static constexpr std::array modules{kModule};
    static constexpr auto index = platform::make_command_index<kCommands.size()>(modules);
    EXPECT_TRUE(platform::dispatch_command(*app_, request, index.table())) << request.name;
  }

  // Declared first and so destroyed last, after the app that uses the folder.
  testsupport::TempDir home_;
  std::FILE* output_ = std::tmpfile();
  std::shared_ptr<platform::headless::HeadlessApp> app_;
  std::thread loop_;
};

}  // namespace zorvi::frontdata::testing
