#pragma once
// The desktop backend's shell services.
#include "platform/desktop/desktop_notifications.h"
#include "platform/desktop/gio_opener.h"
#include "platform/desktop/gtk_clipboard.h"
#include "platform/desktop/gtk_dialogs.h"
#include "platform/desktop/indicator_tray.h"
#include "platform/desktop/x11_global_shortcuts.h"
#include "platform/desktop/xdg_autostart.h"
#include "platform/desktop/xdg_deep_link.h"
