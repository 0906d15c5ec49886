#include "meetings/recorder_mic_permission.h"

#include "platform/frontend_address.h"

namespace zorvi::meetings {

platform::PermissionDecision allow_recorder_microphone(const platform::PermissionRequest& request) {
  // A remote page shown in the main webview must not get the microphone for free.
  if (request.kind == "microphone" && platform::is_local_origin(request.origin)) return platform::PermissionDecision::Allow;
  return platform::PermissionDecision::Default;
}

void install_recorder_mic_permission(platform::Webview& webview) {
  webview.set_permission_handler(allow_recorder_microphone);
}

}  // namespace zorvi::meetings
