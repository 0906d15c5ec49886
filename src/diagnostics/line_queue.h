#pragma once
// The native log's bounded multi-producer, single-consumer queue of finished lines.
// Producers never block and take no lock; the one consumer sleeps while the queue is empty.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"

namespace zorvi::diag {

class LineQueue {
 public:
  enum class Push { Queued, Full, Closed };

  // `clock` stamps the lines of the queue's senders and must outlive the queue.
  LineQueue(std::size_t capacity, const base::Clock& clock);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Moves `line` in when there is room; leaves it untouched otherwise.
  Push try_push(std::string& line);
  std::optional<std::string> try_pop();
  // Waits for a line; nothing once every sender is gone and the queue is empty.
  std::optional<std::string> pop();

  std::size_t capacity() const { return cells_.size(); }
  base::SystemTime now() const { return clock_->now(); }
  // Lines that could not be queued and whose notice has not been queued yet.
  std::atomic<std::uint64_t>& dropped() { return dropped_; }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender();
  void close_receiver() { receiver_open_.store(false, std::memory_order_release); }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence{0};
    std::string line;
  };
  std::vector<Cell> cells_;
  std::size_t mask_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::size_t dequeue_pos_ = 0;
  alignas(64) std::atomic<std::uint32_t> signal_{0};
  std::atomic<std::size_t> senders_{0};
  std::atomic<bool> receiver_open_{true};
  std::atomic<std::uint64_t> dropped_{0};
  const base::Clock* clock_;
};

// A sending end; copies share the queue. The queue closes for the receiver when the last is gone.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineQueue> queue);
  LineSender(const LineSender& other);
  LineSender& operator=(const LineSender&) = delete;
  ~LineSender();

  LineQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<LineQueue> queue_;
};

// The one receiving end. When it is gone every later push reports Closed.
class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  ~LineReceiver();

  std::optional<std::string> recv() { return queue_->pop(); }
  std::optional<std::string> try_recv() { return queue_->try_pop(); }

 private:
  std::shared_ptr<LineQueue> queue_;
};

std::pair<LineSender, LineReceiver> make_line_queue(std::size_t capacity, const base::Clock& clock);

}  // namespace zorvi::diag
