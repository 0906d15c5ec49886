#pragma once
// Why a receive on a one-shot or watch channel gave no value.
#include <string_view>

namespace zorvi::base {

enum class RecvError {
  Closed,   // the sending side is gone (or the value was taken already)
  Timeout,  // the time limit ran out first
  Empty,    // try_take: nothing yet, the sender is still there
};

constexpr std::string_view recv_error_text(RecvError error) {
  switch (error) {
    case RecvError::Closed: return "channel closed";
    case RecvError::Timeout: return "timed out";
    case RecvError::Empty: return "no value yet";
  }
  return "channel closed";
}

}  // namespace zorvi::base
