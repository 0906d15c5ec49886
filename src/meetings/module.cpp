#include "meetings/module.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/strcat.h"
#include "meetings/keep_awake_state.h"
#include "meetings/meeting_capture_state.h"
#include "meetings/recorder_mic_permission.h"

namespace zorvi::meetings {

std::expected<void, std::string> install_states(platform::App& app) {
  (void)app.state().manage(std::make_shared<MeetingCaptureState>());
  (void)app.state().manage(std::make_shared<KeepAwakeState>());
  return {};
}

void start(platform::App& app) {
  auto main = app.get_window("main");
  if (!main) return;
  auto labels = main->webview_labels();
  if (!std::all_of(labels.begin(), labels.end(), [](const std::string& l) { return l == "main"; })) return;
  auto requested = main->with_webview([](platform::Webview& webview) { install_recorder_mic_permission(webview); });
  if (!requested) {
    std::fputs(base::fmt(kMicPermissionFailedLine, requested.error()).c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace zorvi::meetings
