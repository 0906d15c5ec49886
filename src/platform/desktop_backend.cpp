#include "platform/desktop_backend.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>

#include "base/strcat.h"

#ifdef ZORVI_HAVE_DESKTOP
// Defined when the program links the backend in (its tests); the executable leaves it null and
// loads the module instead.
extern "C" const zorvi::platform::DesktopBackend* zorvi_desktop_backend_v1() __attribute__((weak));
#endif

namespace zorvi::platform {

namespace {

// Next to the executable in a build tree; in the program's private library folder when installed
// (ZORVI_INSTALLED_MODULE_DIR, relative to the executable's folder). A missing module is named
// by the first place.
[[maybe_unused]] std::filesystem::path module_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::filesystem::path folder = n > 0 ? std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path()
                                       : std::filesystem::current_path();
  std::filesystem::path beside = folder / kDesktopModuleFile;
#ifdef ZORVI_INSTALLED_MODULE_DIR
  std::error_code ec;
  if (!std::filesystem::exists(beside, ec)) {
    std::filesystem::path installed = (folder / ZORVI_INSTALLED_MODULE_DIR / kDesktopModuleFile).lexically_normal();
    if (std::filesystem::exists(installed, ec)) return installed;
  }
#endif
  return beside;
}

std::expected<const DesktopBackend*, std::string> checked(const DesktopBackend* backend, const std::string& where) {
  if (!backend || backend->version != kDesktopBackendVersion)
    return std::unexpected(base::fmt(kDesktopModuleMissing, where, "it belongs to another build"));
  return backend;
}

std::expected<const DesktopBackend*, std::string> load() {
#ifndef ZORVI_HAVE_DESKTOP
  return std::unexpected(std::string("this build has no desktop backend"));
#else
  if (zorvi_desktop_backend_v1) return checked(zorvi_desktop_backend_v1(), "linked in");
  std::string path = module_path().string();
  // Never closed: the backend's objects and the toolkit live until the process ends.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return std::unexpected(base::fmt(kDesktopModuleMissing, path, why ? why : "unknown failure"));
  }
  using Entry = const DesktopBackend* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(module, kDesktopBackendEntry));
  if (!entry) return std::unexpected(base::fmt(kDesktopModuleMissing, path, "it has no entry point"));
  return checked(entry(), path);
#endif
}

}  // namespace

std::expected<const DesktopBackend*, std::string> desktop_backend() {
  static std::once_flag once;
  static std::expected<const DesktopBackend*, std::string> result = std::unexpected(std::string());
  std::call_once(once, [] { result = load(); });
  return result;
}

}  // namespace zorvi::platform
