#include "shell/focus.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace zorvi::shell {

namespace {

std::atomic<std::uint64_t> g_focus_generation{0};

std::mutex g_environment_mutex;
FocusSettleEnvironment g_environment;

FocusSettleEnvironment environment() {
  std::lock_guard lock(g_environment_mutex);
  return g_environment;
}

void post_lower(const std::weak_ptr<platform::App>& weak_app, std::shared_ptr<platform::Window> window) {
  if (auto app = weak_app.lock()) {
    app->run_on_main_thread([window = std::move(window)] { lower_main_window(*window); });
  }
}

// Runs `due` once kFocusSettleDelay has passed; false when no timer could be set.
bool set_settle_timer(const FocusSettleEnvironment& env, std::move_only_function<void()> due) {
  if (env.clock && !env.clock->follows_real_time())
    return env.clock->set_alarm(env.clock->deadline_after(kFocusSettleDelay), std::move(due)).has_value();
  base::Runtime& runtime = env.runtime ? *env.runtime : base::Runtime::global();
  return runtime.post_after(kFocusSettleDelay, std::move(due)).set();
}

}  // namespace

void raise_main_window(platform::Window& window) {
  (void)window.set_always_on_top(true);
  (void)window.set_focus();
}

void lower_main_window(platform::Window& window) { (void)window.set_always_on_top(false); }

std::uint64_t focus_generation() { return g_focus_generation.load(); }

FocusSettleEnvironment set_focus_settle_environment(FocusSettleEnvironment env) {
  std::lock_guard lock(g_environment_mutex);
  return std::exchange(g_environment, env);
}

void focus_main_window(platform::App& app) {
  std::shared_ptr<platform::Window> window = app.get_window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  std::uint64_t generation = g_focus_generation.fetch_add(1) + 1;
  app.run_on_main_thread([window] { raise_main_window(*window); });

  // Only the timer of the latest request lowers the window.
  std::weak_ptr<platform::App> weak_app = app.weak_from_this();
  bool set = set_settle_timer(environment(), [weak_app, window, generation] {
    if (g_focus_generation.load() == generation) post_lower(weak_app, window);
  });
  // Nothing would ever lower the window otherwise; staying on top for good is worse than a
  // settle that is cut short.
  if (!set) post_lower(weak_app, window);
}

}  // namespace zorvi::shell
