#pragma once
// The bounded queue between a native file watcher (any thread, never waiting) and the folder
// watch that consumes it, with the watch's flag for changes that were lost on the way.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/notify.h"
#include "platform/file_watcher.h"

namespace zorvi::files {

inline constexpr std::size_t kWatchQueueCapacity = 256;
inline constexpr std::size_t kMaxNotificationPaths = 64;

class WatchQueue {
 public:
  // False when the queue is full or its consumer has gone; the message is then dropped.
  bool try_send(platform::WatcherMessage message);

  struct Received {
    std::optional<platform::WatcherMessage> message;
    bool closed = false;  // empty and no sender left
  };
  Received try_receive();

  // The consumer is gone: what is queued is dropped and later sends fail.
  void close();

  // Woken by every send, by the last sender leaving, and by whoever else the consumer asks.
  base::Notify& wake() { return wake_; }
  // Changes may have been lost.
  std::atomic<bool>& overflow() { return overflow_; }

 private:
  friend class WatchSender;
  std::mutex mutex_;
  std::deque<platform::WatcherMessage> messages_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  base::Notify wake_;
  std::atomic<bool> overflow_{false};
};

// The one sender of a queue; dropping it tells the consumer that the native watch ended.
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchQueue> queue);
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender();
  WatchQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<WatchQueue> queue_;
};

// The native watcher's handler for one watch: marks lost changes and queues without waiting.
void forward_watch_event(WatchSender& sender, platform::WatcherMessage message);

}  // namespace zorvi::files
