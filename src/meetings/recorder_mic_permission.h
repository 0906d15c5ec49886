#pragma once
// The main webview's answer to microphone requests, so the recorder can capture without a prompt.
#include "platform/window.h"

namespace zorvi::meetings {

// Allows the microphone to the shell's own pages only; a request from any other origin, and every
// other kind of request, is left to the webview's default.
platform::PermissionDecision allow_recorder_microphone(const platform::PermissionRequest& request);

// Installs allow_recorder_microphone as the webview's permission handler. Main thread.
void install_recorder_mic_permission(platform::Webview& webview);

}  // namespace zorvi::meetings
