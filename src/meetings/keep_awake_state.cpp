/*
 * Swaps the save's power request in and out under a mutex.
 */
#include "meetings/keep_awake_state.h"

#include "base/strcat.h"

namespace zorvi::meetings {

void KeepAwakeState::begin_save() {
  // Created before the old request is released, so back-to-back saves leave no gap, and outside
  // the lock.
  auto request = create_keep_awake_request(power_, kSavingReason, log_);
  if (!request) log_(base::fmt(kNoSleepHoldLine, kSavingTag));
  std::lock_guard lock(mutex_);
  if (request_) request_->release();
  request_ = std::move(request);
}

void KeepAwakeState::end_save() {
  std::lock_guard lock(mutex_);
  if (request_) request_->release();
  request_.reset();
}

}  // namespace zorvi::meetings
