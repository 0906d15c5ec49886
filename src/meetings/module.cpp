/*
 * Ties meeting recording to the app's life cycle. The start-up hook registers the capture and
 * keep-awake states, the start hook adds the window state and sets how the main webview answers
 * microphone requests, and the exit hook winds all three states down. They share the app's state
 * registry, where each is found by its type.
 */
#include "meetings/module.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/strcat.h"
#include "meetings/keep_awake_state.h"
#include "meetings/meeting_capture_state.h"
#include "meetings/meeting_windows.h"
#include "meetings/recorder_mic_permission.h"
#include "platform/audio_capture.h"
#include "platform/events.h"
#include "platform/power.h"

namespace zorvi::meetings {

std::expected<void, std::string> install_states(platform::App& app) {
  auto power = app.services().power;
  RecorderServices services;
  services.audio = app.services().audio;
  services.power = power;
  services.log = stderr_lines();
  // The app keeps the capture state, so a strong handle inside its callbacks would form a cycle.
  // Each callback locks this weak one and copes with an app that is gone.
  std::weak_ptr<platform::App> weak = app.handle();
  services.cache_dir = [weak]() -> std::expected<std::filesystem::path, std::string> {
    auto running = weak.lock();
    if (!running || !running->services().paths) return std::unexpected(std::string("the path service is not available"));
    return running->services().paths->app_cache_dir();
  };
  services.emit_level = [weak](float level) {
    if (auto running = weak.lock()) (void)platform::emit_event(*running, kLevelEvent, level_json(level));
  };
  (void)app.state().manage(std::make_shared<MeetingCaptureState>(std::move(services)));
  (void)app.state().manage(std::make_shared<KeepAwakeState>(power, stderr_lines()));
  return {};
}

void exit(platform::App& app) {
  // Each lookup may find nothing, as when exit comes before start has registered the window state;
  // that step is then skipped.
  if (auto capture = app.state().try_get<MeetingCaptureState>()) capture->shut_down();
  if (auto keep_awake = app.state().try_get<KeepAwakeState>()) keep_awake->end_save();
  if (auto windows = app.state().try_get<MeetingWindowsState>()) windows->cancel_reveal();
}

void start(platform::App& app) {
  // Kept apart from the start-up states, whose order is fixed; no command runs before start.
  (void)app.state().manage(std::make_shared<MeetingWindowsState>());
  auto main = app.get_window("main");
  if (!main) return;
  auto labels = main->webview_labels();
  // An empty label list passes this test; one label other than main ends start here.
  if (!std::all_of(labels.begin(), labels.end(), [](const std::string& l) { return l == "main"; })) return;
  auto requested = main->with_webview([](platform::Webview& webview) { install_recorder_mic_permission(webview); });
  if (!requested) {
    std::fputs(base::fmt(kMicPermissionFailedLine, requested.error()).c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace zorvi::meetings
