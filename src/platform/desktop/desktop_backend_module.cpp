// The module's entry: the table through which the executable reaches this backend.
#include "platform/desktop/desktop_app.h"
#include "platform/desktop_backend.h"

namespace {

constexpr zorvi::platform::DesktopBackend kBackend{
    zorvi::platform::kDesktopBackendVersion,
    &zorvi::platform::make_desktop_app,
    &zorvi::platform::run_desktop_app,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const zorvi::platform::DesktopBackend* zorvi_desktop_backend_v1() {
  return &kBackend;
}
