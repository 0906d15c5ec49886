#pragma once
// Bringing the main window to the user, and the clean-up of what other subsystems hold for a
// window whose page is replaced or which is closed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/async.h"
#include "base/time.h"
#include "platform/app.h"

namespace zorvi::shell {

// How long the main window stays above all others after the latest focus request.
inline constexpr std::chrono::milliseconds kFocusSettleDelay{200};

// Restores, shows and focuses "main", keeps it on top, and lowers it kFocusSettleDelay after the
// latest of overlapping requests. Any thread; never fails; without a main window it does nothing.
void focus_main_window(platform::App& app);

// Posted to the main thread by focus_main_window and its settle timer.
void raise_main_window(platform::Window& window);
void lower_main_window(platform::Window& window);

// Grows by one with each focus request that finds the main window.
std::uint64_t focus_generation();

// Where the settle timer runs and which clock it follows, so tests need no real time.
struct FocusSettleEnvironment {
  // Null: real time, a timer on the runtime. A clock that keeps its own time (tests) takes an
  // alarm instead, due when the test moves it.
  base::Clock* clock = nullptr;
  // Null: the process's runtime.
  base::Runtime* runtime = nullptr;
};
// Replaces the environment; returns the previous one.
FocusSettleEnvironment set_focus_settle_environment(FocusSettleEnvironment environment);

}  // namespace zorvi::shell
