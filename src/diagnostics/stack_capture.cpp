/*
 * Turns raw return addresses into named frames. Capturing takes the addresses from backtrace, has
 * them described, then drops the leading frames it recognises by name and reverses the rest.
 * Describing asks dladdr about each address and prefers the executable's symbol table for those
 * inside the executable.
 */
#include "diagnostics/stack_capture.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "diagnostics/program_symbols.h"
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

std::vector<StackFrame> describe_frames(std::span<void* const> addresses) {
  const ProgramImage& image = program_image();
  // Collected first so that a single lookup serves them all; own_names keeps the same order.
  std::vector<std::uintptr_t> own;
  for (void* address : addresses)
    if (image.contains(reinterpret_cast<std::uintptr_t>(address))) own.push_back(reinterpret_cast<std::uintptr_t>(address));
  // Mapped while the names, which point into it, are read.
  std::optional<ProgramSymbols> symbols;
  std::vector<ProgramSymbols::Symbol> own_names(own.size());
  // With no address inside the executable, the symbol table is not opened at all.
  if (!own.empty()) symbols.emplace(image).find(own, own_names);

  std::vector<StackFrame> frames;
  frames.reserve(addresses.size());
  std::size_t next_own = 0;
  for (void* address : addresses) {
    StackFrame frame;
    frame.instruction_addr = address_text(address);
    Dl_info info{};
    if (::dladdr(address, &info) != 0) {
      if (info.dli_sname != nullptr) frame.function = demangle_symbol(info.dli_sname);
      if (info.dli_fname != nullptr) {
        std::string_view file = info.dli_fname;
        if (auto slash = file.rfind('/'); slash != file.npos) file.remove_prefix(slash + 1);
        frame.package = std::string(file);
      }
    }
    // This must stay the same test as in the first loop, or next_own falls out of step with
    // own_names. A null name leaves what dladdr found.
    if (image.contains(reinterpret_cast<std::uintptr_t>(address))) {
      const char* name = own_names[next_own++].name;
      if (name != nullptr) frame.function = demangle_symbol(name);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<StackFrame> capture_current_stack() {
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, kMaxFrames);
  std::vector<StackFrame> frames = describe_frames({addresses, static_cast<std::size_t>(std::max(count, 0))});
  // The innermost frames belong to the client itself.
  auto own = std::find_if(frames.begin(), frames.end(), [](const StackFrame& f) {
    // The search stops at the first frame that is unnamed or lacks the prefix, so matching frames
    // further out are kept.
    return !f.function || !f.function->starts_with(kOwnFramesPrefix);
  });
  frames.erase(frames.begin(), own);
  // backtrace lists the innermost call first: f, g, main becomes main, g, f.
  std::reverse(frames.begin(), frames.end());
  return frames;
}

}  // namespace zorvi::diag
