#include "diagnostics/stack_capture.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "diagnostics/symbol_demangle.h"

namespace zorvi::diag {
namespace {

constexpr int kMaxFrames = 128;
constexpr std::string_view kOwnFramesPrefix = "zorvi::diag::";

std::string address_text(const void* address) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address)));
  return buf;
}

}  // namespace

std::vector<StackFrame> capture_current_stack() {
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, kMaxFrames);
  std::vector<StackFrame> frames;
  bool in_client = true;
  for (int i = 0; i < count; ++i) {
    StackFrame frame;
    frame.instruction_addr = address_text(addresses[i]);
    Dl_info info{};
    if (::dladdr(addresses[i], &info) != 0) {
      if (info.dli_sname != nullptr) frame.function = demangle_symbol(info.dli_sname);
      if (info.dli_fname != nullptr) {
        std::string_view file = info.dli_fname;
        if (auto slash = file.rfind('/'); slash != file.npos) file.remove_prefix(slash + 1);
        frame.package = std::string(file);
      }
    }
    // The innermost frames belong to the client itself.
    if (in_client && frame.function && frame.function->starts_with(kOwnFramesPrefix)) continue;
    in_client = false;
    frames.push_back(std::move(frame));
  }
  std::reverse(frames.begin(), frames.end());
  return frames;
}

}  // namespace zorvi::diag
