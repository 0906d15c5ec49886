#pragma once
#include "base/notify.h"

namespace zorvi::scheduler {

// The engine's wake signal: one notification wakes the engine loop once; notifications while the
// loop is busy collapse into one.
class SchedulerWake {
 public:
  void notify() { signal_.notify_one(); }
  base::Notify& signal() { return signal_; }

 private:
  base::Notify signal_;
};

}  // namespace zorvi::scheduler
