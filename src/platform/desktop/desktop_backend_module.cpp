// The module's entry: the table through which the executable reaches this backend.
#include "platform/audio_capture.h"
#include "platform/credential_store.h"
#include "platform/desktop/desktop_app.h"
#include "platform/desktop/logind_power.h"
#include "platform/desktop/pulse_audio_host.h"
#include "platform/desktop/secret_service_store.h"
#include "platform/desktop_backend.h"
#include "platform/power.h"

namespace {

constexpr zorvi::platform::DesktopBackend kBackend{
    zorvi::platform::kDesktopBackendVersion,
    &zorvi::platform::make_desktop_app,
    &zorvi::platform::run_desktop_app,
    &zorvi::platform::desktop::make_logind_power,
    &zorvi::platform::desktop::make_pulse_audio_host,
    &zorvi::platform::desktop::make_secret_service_store,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zorvi::platform::DesktopBackend* zorvi_desktop_backend_v1() {
  return &kBackend;
}
