#pragma once
// A burst: work one thread runs back to back (a run of commands started together). What the
// burst's steps write can wait for its end, so that their output goes out together (one write(2)
// for many reply lines) instead of one system call, and one wake-up of the reader, each.
// Outside a burst, nothing is put off: the caller does its work at once.
#include <cstddef>

namespace zorvi::base {

class Burst {
 public:
  using Step = void (*)();

  // Bursts nest: only the outermost one's end runs what was put off.
  Burst() noexcept { ++depth(); }
  ~Burst();
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // True inside a burst on this thread.
  static bool open() noexcept { return depth() > 0; }
  // Runs `step` once at the end of this thread's burst, after the steps put off before it; false
  // (and nothing put off) outside a burst. The step runs outside any burst, so what it writes
  // goes out at once.
  static bool at_end(Step step);

 private:
  static std::size_t& depth() noexcept {
    thread_local std::size_t open_bursts = 0;
    return open_bursts;
  }
};

}  // namespace zorvi::base
