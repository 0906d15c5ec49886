#include "shell/focus.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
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

bool start_detached(const FocusSettleEnvironment& env, std::function<void()> body) {
  if (env.start_thread) return env.start_thread(std::move(body));
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void post_lower(const std::weak_ptr<platform::App>& weak_app, std::shared_ptr<platform::Window> window) {
  if (auto app = weak_app.lock()) {
    app->run_on_main_thread([window = std::move(window)] { lower_main_window(*window); });
  }
}

// Only the settle thread of the latest request lowers the window.
void focus_settle_thread_main(std::weak_ptr<platform::App> app, std::shared_ptr<platform::Window> window,
                              std::uint64_t generation, base::Clock* clock) {
  if (clock) {
    clock->sleep_for(kFocusSettleDelay);
  } else {
    std::this_thread::sleep_for(kFocusSettleDelay);
  }
  if (g_focus_generation.load() == generation) post_lower(app, std::move(window));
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
  return std::exchange(g_environment, std::move(env));
}

void focus_main_window(platform::App& app) {
  std::shared_ptr<platform::Window> window = app.get_window("main");
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  std::uint64_t generation = g_focus_generation.fetch_add(1) + 1;
  app.run_on_main_thread([window] { raise_main_window(*window); });

  std::weak_ptr<platform::App> weak_app = app.weak_from_this();
  FocusSettleEnvironment env = environment();
  bool started = start_detached(env, [weak_app, window, generation, clock = env.clock] {
    focus_settle_thread_main(weak_app, window, generation, clock);
  });
  // Nothing would ever lower the window otherwise; staying on top for good is worse than a
  // settle that is cut short.
  if (!started) post_lower(weak_app, window);
}

}  // namespace zorvi::shell
