#pragma once
// The keep-awake request of the front end's save, if any.
#include <memory>
#include <mutex>
#include <optional>

#include "meetings/diagnostic_lines.h"
#include "meetings/keep_awake.h"
#include "platform/power.h"

namespace zorvi::meetings {

class KeepAwakeState {
 public:
  KeepAwakeState(std::shared_ptr<platform::PowerApi> power, LineSink log)
      : power_(std::move(power)), log_(std::move(log)) {}

  // Replaces whatever is held by a new request (or by nothing, when none was obtained).
  void begin_save();
  // Releases whatever is held.
  void end_save();

  bool holds_request() const {
    std::lock_guard lock(mutex_);
    return request_.has_value();
  }
  const std::shared_ptr<platform::PowerApi>& power() const { return power_; }
  const LineSink& log() const { return log_; }

 private:
  std::shared_ptr<platform::PowerApi> power_;
  LineSink log_;
  mutable std::mutex mutex_;
  std::optional<KeepAwakeRequest> request_;
};

}  // namespace zorvi::meetings
