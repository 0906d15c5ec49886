#pragma once
// For state that work on the runtime's threads changes and that offers nothing to wait on: looks
// again until it holds. The bound only keeps a broken test from hanging the suite, so it is far
// beyond what a loaded machine takes.
#include <chrono>
#include <thread>

namespace zorvi::testsupport {

template <class F>
bool eventually(F ready, std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zorvi::testsupport
