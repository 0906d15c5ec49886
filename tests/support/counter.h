#pragma once
// A count that other threads raise and a test waits on.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvi::testsupport {

class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // The bound only keeps a broken test from hanging the suite.
  bool wait_for(int at_least, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return count_ >= at_least; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace zorvi::testsupport
