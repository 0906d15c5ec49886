#pragma once
// Wakes waiting threads. notify_one() wakes the longest-waiting waiter, or, when none waits,
// stores a single permit that the next wait takes at once (more calls do not add permits).
// notify_waiters() wakes everyone waiting at that moment and stores nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/time.h"

namespace zorvi::base {

class Notify {
 public:
  Notify() = default;
  ~Notify();  // queued callbacks are dropped uncalled; no thread may still be waiting
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  void wait();
  // True when notified (or a stored permit was taken), false when the time ran out.
  bool wait_for(std::chrono::nanoseconds timeout, Clock& clock = SystemClock::instance());

  // Queues `callback` as a waiter: a stored permit runs it at once on this thread, otherwise it
  // runs on the notifying thread. It counts as one waiter for notify_one.
  void on_notify(std::move_only_function<void()> callback);

  bool has_permit() const;

 private:
  struct Waiter {
    bool notified = false;
    std::move_only_function<void()> callback;  // empty for a blocked thread
    bool queued_callback = false;  // heap node owned by the queue
    Waiter* next = nullptr;
  };
  void push(Waiter* waiter);
  void unlink(Waiter* waiter);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  Waiter* head_ = nullptr;  // oldest first
  Waiter* tail_ = nullptr;
};

}  // namespace zorvi::base
