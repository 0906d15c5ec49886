#pragma once
#include <memory>
#include <mutex>

namespace zorvi::meetings {

class PowerRequest;  // a held request that keeps the system awake

// The keep-awake request held while a recording is saved, if any.
class KeepAwakeState {
 public:
  std::mutex& lock() { return mutex_; }
  std::shared_ptr<PowerRequest>& request() { return request_; }  // under lock()

 private:
  std::mutex mutex_;
  std::shared_ptr<PowerRequest> request_;
};

}  // namespace zorvi::meetings
