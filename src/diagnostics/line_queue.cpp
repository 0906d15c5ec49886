/*
 * Passes finished lines from several producer threads to one consumer through a ring of cells. A
 * producer claims a position by compare-and-swap, fills the cell and publishes it through the
 * cell's sequence; the consumer takes cells in position order and frees each for the next lap. A
 * separate counter wakes the sleeping consumer, and the handles at both ends report when they go
 * away, so neither side waits for the other in vain.
 */
#include "diagnostics/line_queue.h"

#include <bit>

namespace zorvi::diag {

// Rounded up to a power of two so that the mask picks the cell: 1000 becomes 1024. One cell would
// not do, as "filled for position 0" and "free for position 1" would both be sequence 1.
LineQueue::LineQueue(std::size_t capacity, const base::Clock& clock)
    : cells_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity)),
      mask_(cells_.size() - 1),
      clock_(&clock) {
  for (std::size_t i = 0; i < cells_.size(); ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

// Each cell carries a sequence number: equal to the position when free for that position's
// producer, position + 1 once filled for the consumer.
LineQueue::Push LineQueue::try_push(std::string& line) {
  if (!receiver_open_.load(std::memory_order_acquire)) return Push::Closed;
  std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
  Cell* cell = nullptr;
  for (;;) {
    cell = &cells_[pos & mask_];
    std::size_t seq = cell->sequence.load(std::memory_order_acquire);
    auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (diff == 0) {
      if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      // The cell has not been freed since the lap before: with 8 cells, position 8 finds sequence
      // 1 in cell 0.
      return Push::Full;
    } else {
      pos = enqueue_pos_.load(std::memory_order_relaxed);
    }
  }
  cell->line = std::move(line);
  cell->sequence.store(pos + 1, std::memory_order_release);
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
  return Push::Queued;
}

std::optional<std::string> LineQueue::try_pop() {
  Cell& cell = cells_[dequeue_pos_ & mask_];
  std::size_t seq = cell.sequence.load(std::memory_order_acquire);
  if (seq != dequeue_pos_ + 1) return std::nullopt;
  std::string line = std::move(cell.line);
  cell.line = std::string();
  // Free for the producer one lap on: with 8 cells, position 3 leaves 11.
  cell.sequence.store(dequeue_pos_ + cells_.size(), std::memory_order_release);
  ++dequeue_pos_;
  return line;
}

std::optional<std::string> LineQueue::pop() {
  for (;;) {
    if (auto line = try_pop()) return line;
    // Read before the second try, so a push that lands after that try changes the count and the
    // wait returns at once.
    std::uint32_t seen = signal_.load(std::memory_order_acquire);
    if (auto line = try_pop()) return line;
    if (senders_.load(std::memory_order_acquire) == 0) return try_pop();
    signal_.wait(seen, std::memory_order_acquire);
  }
}

void LineQueue::drop_sender() {
  if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_all();
  }
}

LineSender::LineSender(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
LineSender::LineSender(const LineSender& other) : queue_(other.queue_) { queue_->add_sender(); }
LineSender::~LineSender() { queue_->drop_sender(); }

LineReceiver::~LineReceiver() {
  if (queue_) queue_->close_receiver();
}

std::pair<LineSender, LineReceiver> make_line_queue(std::size_t capacity, const base::Clock& clock) {
  auto queue = std::make_shared<LineQueue>(capacity, clock);
  return {LineSender(queue), LineReceiver(queue)};
}

}  // namespace zorvi::diag
