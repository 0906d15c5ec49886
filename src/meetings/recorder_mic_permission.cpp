#include "meetings/recorder_mic_permission.h"

#include "platform/frontend_address.h"

namespace zorvi::meetings {

platform::PermissionDecision allow_recorder_microphone(const platform::PermissionRequest& request) {
  if (request.kind != "microphone") return platform::PermissionDecision::Default;
  // The request may come from a frame of another origin inside our page: not taken as ours.
  if (request.other_origin_frames) return platform::PermissionDecision::Deny;
  // A remote page shown in the main webview must not get the microphone for free.
  if (platform::is_local_origin(request.origin)) return platform::PermissionDecision::Allow;
  return platform::PermissionDecision::Default;
}

void install_recorder_mic_permission(platform::Webview& webview) {
  webview.set_permission_handler(allow_recorder_microphone);
}

}  // namespace zorvi::meetings
