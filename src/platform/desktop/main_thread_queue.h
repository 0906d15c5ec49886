#pragma once
// Work posted to the GTK main loop from any thread, run in the order it was posted.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zorvi::platform::desktop {

class MainThreadQueue {
 public:
  // The calling thread becomes the main thread.
  MainThreadQueue();
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // False once the loop has ended; the task is then dropped unrun.
  bool post(std::function<void()> task);
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Refuses new work and drops what is queued (on the main thread, after the loop ended).
  void close();

 private:
  static int drain(void* self);
  void run_pending();

  std::thread::id main_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
  unsigned source_ = 0;
};

// Runs `fn` on the main thread and waits for its result; on the main thread itself, at once.
// `gone` is the answer when the loop ended before the work could run.
template <class R, class F>
R call_on_main(MainThreadQueue& queue, F&& fn, R gone) {
  if (queue.is_main_thread()) return fn();
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> value;
  };
  auto outcome = std::make_shared<Outcome>();
  // Marks the call finished also when the queue drops the task unrun, so no caller waits forever.
  std::shared_ptr<void> finisher(nullptr, [outcome](void*) {
    std::lock_guard lock(outcome->mutex);
    outcome->done = true;
    outcome->cv.notify_all();
  });
  bool posted = queue.post([&fn, outcome, finisher] {
    R value = fn();
    std::lock_guard lock(outcome->mutex);
    outcome->value.emplace(std::move(value));
    outcome->done = true;
    outcome->cv.notify_all();
  });
  finisher.reset();
  if (!posted) return gone;
  std::unique_lock lock(outcome->mutex);
  outcome->cv.wait(lock, [&] { return outcome->done; });
  if (!outcome->value) return gone;
  return std::move(*outcome->value);
}

}  // namespace zorvi::platform::desktop
