#pragma once
// Bringing the main window to the user, and the clean-up of what other subsystems hold for a
// window whose page is replaced or which is closed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/time.h"
#include "platform/app.h"

namespace zorvi::shell {

// How long the main window stays above all others after the latest focus request.
inline constexpr std::chrono::milliseconds kFocusSettleDelay{200};

// Restores, shows and focuses "main", keeps it on top, and lowers it kFocusSettleDelay after the
// latest of overlapping requests. Any thread; never fails; without a main window it does nothing.
void focus_main_window(platform::App& app);

// Posted to the main thread by focus_main_window and its settle thread.
void raise_main_window(platform::Window& window);
void lower_main_window(platform::Window& window);

// Grows by one with each focus request that finds the main window.
std::uint64_t focus_generation();

// Where the settle thread sleeps and how it is started, so tests need no real time or threads.
struct FocusSettleEnvironment {
  // Null: real time. A settle thread may outlive the process's static objects, so the default
  // is no clock object at all.
  base::Clock* clock = nullptr;
  // Starts `body` on a new detached thread; false when no thread could be started.
  std::function<bool(std::function<void()> body)> start_thread;
};
// Replaces the environment; returns the previous one. An empty start_thread means std::thread.
FocusSettleEnvironment set_focus_settle_environment(FocusSettleEnvironment environment);

}  // namespace zorvi::shell
