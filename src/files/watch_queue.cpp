/*
 * Carries messages from a watcher's thread to one consumer without making the sender wait for
 * room. forward_watch_event trims a message, marks possible losses and offers it to try_send; the
 * consumer is woken and drains with try_receive. One mutex guards the messages, the sender count
 * and the closed flag, while the overflow flag is atomic and stays outside it.
 */
#include "files/watch_queue.h"

namespace zorvi::files {

bool WatchQueue::try_send(platform::WatcherMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || messages_.size() >= kWatchQueueCapacity) return false;
    messages_.push_back(std::move(message));
  }
  wake_.notify_one();
  return true;
}

WatchQueue::Received WatchQueue::try_receive() {
  std::lock_guard lock(mutex_);
  Received out;
  if (!messages_.empty()) {
    out.message = std::move(messages_.front());
    messages_.pop_front();
  } else {
    // A queue that has not had a sender yet also reads as closed, so the WatchSender must exist
    // before the consumer polls.
    out.closed = senders_ == 0;
  }
  return out;
}

void WatchQueue::close() {
  // Declared before the lock, so the dropped messages are destroyed after the mutex is released.
  std::deque<platform::WatcherMessage> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(messages_);
}

WatchSender::WatchSender(std::shared_ptr<WatchQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex_);
  ++queue_->senders_;
}

WatchSender::~WatchSender() {
  {
    std::lock_guard lock(queue_->mutex_);
    --queue_->senders_;
  }
  queue_->wake_.notify_one();
}

void forward_watch_event(WatchSender& sender, platform::WatcherMessage message) {
  auto& overflow = sender.queue().overflow();
  if (std::holds_alternative<platform::WatcherError>(message)) {
    overflow.exchange(true);
  } else {
    auto& note = std::get<platform::ChangeNotification>(message);
    if (note.rescan) overflow.exchange(true);
    if (note.paths.size() > kMaxNotificationPaths) {
      // Of 70 paths the first 64 are kept, and the flag stands for the other 6.
      note.paths.resize(kMaxNotificationPaths);
      overflow.exchange(true);
    }
  }
  if (!sender.queue().try_send(std::move(message))) overflow.exchange(true);
}

}  // namespace zorvi::files
