#include "base/signal_stack.h"

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace zorvi::base {

namespace {

// Room for the crash handler's backtrace and its formatting.
constexpr std::size_t kSignalStackBytes = 64 * 1024;

struct ThreadSignalStack {
  std::unique_ptr<char[]> memory;
  ~ThreadSignalStack() {
    if (!memory) return;
    // Taken off before the memory goes, so no late signal lands on freed memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
};

thread_local ThreadSignalStack t_signal_stack;

}  // namespace

void ensure_signal_stack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  const std::size_t size = std::max<std::size_t>(SIGSTKSZ, kSignalStackBytes);
  // Not zeroed: the pages are the system's until a fatal signal first lands on them.
  auto memory = std::make_unique_for_overwrite<char[]>(size);
  stack_t stack{};
  stack.ss_sp = memory.get();
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) == 0) t_signal_stack.memory = std::move(memory);
}

}  // namespace zorvi::base
