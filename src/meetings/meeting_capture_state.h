#pragma once
#include <memory>
#include <mutex>

namespace zorvi::meetings {

class CaptureSession;  // a running recording: its threads and spool file

// The recording in progress, if any.
class MeetingCaptureState {
 public:
  std::mutex& lock() { return mutex_; }
  std::shared_ptr<CaptureSession>& session() { return session_; }  // under lock()

 private:
  std::mutex mutex_;
  std::shared_ptr<CaptureSession> session_;
};

}  // namespace zorvi::meetings
