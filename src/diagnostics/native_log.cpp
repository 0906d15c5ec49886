/*
 * Turns log events into stamped text lines on the calling thread and hands them to a queue that a
 * detached writer thread empties. Facade events pass a filter, have their message picked and
 * redacted, and are queued by the subscriber; direct lines use a global sender and are discarded
 * until init_native_log has set it. Lines that cannot be queued are counted in the queue, and a
 * later line announces them.
 */
#include "diagnostics/native_log.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/signal_stack.h"
#include "base/strcat.h"
#include "diagnostics/native_log_writer.h"
#include "diagnostics/redact.h"

namespace zorvi::diag {
namespace {

// Set once by the first init_native_log and never emptied, so the queue stays open.
std::atomic<const LineSender*> g_native_log_sender{nullptr};
std::once_flag g_native_log_sender_once;

}  // namespace

std::string format_log_time(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Floor rather than a cast, so that times before 1970 round down too: 1 ms before the epoch
  // falls on 1969-12-31 at 23:59:59.999.
  auto ms = floor<milliseconds>(at);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> tod{ms - day};
  // By hand: this runs on every logging thread for every line, and snprintf costs a microsecond.
  char buf[24] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0', 'T', '0',
                  '0', ':', '0', '0', ':', '0', '0', '.', '0', '0', '0', 'Z'};
  // Fills the digits from the last place leftwards, so short values keep their zeros: put(22, 42,
  // 3) gives 042.
  auto put = [&buf](std::size_t end, long long value, int digits) {
    for (int i = 0; i < digits; ++i, value /= 10) buf[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(6, static_cast<unsigned>(ymd.month()), 2);
  put(9, static_cast<unsigned>(ymd.day()), 2);
  put(12, tod.hours().count(), 2);
  put(15, tod.minutes().count(), 2);
  put(18, tod.seconds().count(), 2);
  put(22, tod.subseconds().count(), 3);
  int year = static_cast<int>(ymd.year());
  // The buffer has room for four year digits. Any other year is put in front of the rest instead:
  // 12026 and "-03-01T09:05:07.042Z".
  if (year < 0 || year > 9999) return base::cat(year, std::string_view(buf + 4, sizeof buf - 4));
  put(3, year, 4);
  return std::string(buf, sizeof buf);
}

std::string format_log_line(std::chrono::system_clock::time_point at, std::string_view level,
                            std::string_view message) {
  std::string line = format_log_time(at);
  line.reserve(line.size() + level.size() + message.size() + 2);
  line.push_back(' ');
  line.append(level);
  line.push_back(' ');
  line.append(message);
  return line;
}

std::string format_log_line(std::string_view level, std::string_view message) {
  return format_log_line(std::chrono::system_clock::now(), level, message);
}

bool enqueue_log_line(const LineSender& sender, std::string line) {
  LineQueue& queue = sender.queue();
  // The exchange hands the whole count to one thread, so no loss is announced twice. If the notice
  // cannot be queued the count goes back, added rather than stored, since other threads may have
  // counted losses meanwhile.
  std::uint64_t lost = queue.dropped().exchange(0, std::memory_order_acq_rel);
  if (lost > 0) {
    std::string notice = format_log_line(queue.now(), "WARN", base::fmt(kDroppedLinesNotice, lost));
    if (queue.try_push(notice) != LineQueue::Push::Queued) {
      queue.dropped().fetch_add(lost, std::memory_order_acq_rel);
    }
  }
  if (queue.try_push(line) != LineQueue::Push::Queued) {
    queue.dropped().fetch_add(1, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

void write_native_log_line(std::string_view level, std::string_view message) {
  const LineSender* sender = g_native_log_sender.load(std::memory_order_acquire);
  if (sender == nullptr) return;
  enqueue_log_line(*sender, format_log_line(sender->queue().now(), level, message));
}

bool NativeLogSubscriber::enabled(const log::Metadata& meta) {
  // Errors and warnings pass from any target, other levels only from targets that start with
  // kAppTarget; log() still drops Debug and Trace.
  if (meta.level == log::Level::Error || meta.level == log::Level::Warn) return true;
  return meta.target.starts_with(log::kAppTarget);
}

std::string log_event_message(const log::Record& record) {
  std::string message(record.message);
  for (const log::Field& f : record.fields) {
    if (f.name != "message") continue;
    std::string_view value = f.value;
    // The size check keeps a lone quote, which is both front and back, as it is. Escapes inside
    // the quotes are not undone.
    if (f.debug && value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    message.assign(value);
  }
  return message;
}

void NativeLogSubscriber::log(const log::Record& record) {
  const log::Level level = record.meta.level;
  if (level == log::Level::Debug || level == log::Level::Trace) return;
  std::string message = log_event_message(record);
  if (message.empty()) return;
  write_event(level, message);
}

bool NativeLogSubscriber::write_event(log::Level level, std::string_view message) {
  // Stamped before it is queued, so lines from two threads can stand in the file slightly out of
  // time order.
  std::string line = format_log_line(sender_.queue().now(), log::level_name(level), redact_text(message));
  return enqueue_log_line(sender_, std::move(line));
}

void init_native_log(const std::filesystem::path& log_dir) {
  std::error_code ignored;
  std::filesystem::create_directories(log_dir, ignored);

  auto [sender, receiver] = make_line_queue(kLogQueueCapacity, base::SystemClock::instance());
  // Only the first call sets the global sender. The copy is never freed, because other threads
  // read the pointer without a lock; the release store pairs with the acquire load in
  // write_native_log_line. After a second call direct lines still go to the first queue.
  std::call_once(g_native_log_sender_once, [&sender = sender] {
    g_native_log_sender.store(new LineSender(sender), std::memory_order_release);
  });

  try {
    std::thread writer([log_dir, receiver = std::move(receiver)]() mutable {
      pthread_setname_np(pthread_self(), std::string(kLogWriterThreadName).c_str());
      base::ensure_signal_stack();
      run_native_log_writer(log_dir, std::move(receiver));
    });
    writer.detach();
  } catch (...) {
    // No writer: the receiving end went with the thread object, so every line counts as dropped.
  }

  // The facade keeps the receiver for the rest of the process.
  auto* subscriber = new NativeLogSubscriber(sender);
  // Deleting the refused subscriber gives up its sender, but the global one stays, so the notice
  // still has a queue to go to.
  if (!log::set_receiver(subscriber)) {
    delete subscriber;
    std::fputs(base::cat(kNativeLogPrefix, kReceiverTakenNotice, '\n').c_str(), stderr);
    write_native_log_line("WARN", kReceiverTakenNotice);
  }
}

}  // namespace zorvi::diag
