#pragma once
// The application's rotating text log: the facade's one receiver, a bounded queue that never
// blocks its callers, and one writer thread that owns the files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.h"
#include "diagnostics/line_queue.h"

namespace zorvi::diag {

inline constexpr std::size_t kLogQueueCapacity = 1024;
inline constexpr std::string_view kLogWriterThreadName = "native-log";
inline constexpr std::string_view kDroppedLinesNotice = "native log dropped {} lines";
inline constexpr std::string_view kNativeLogPrefix = "[native-log] ";
inline constexpr std::string_view kReceiverTakenNotice =
    "another log receiver is already installed; log events will not reach the file log";

// "2026-03-01T09:05:07.042Z": UTC, milliseconds truncated.
std::string format_log_time(std::chrono::system_clock::time_point at);
// Time, level name and message joined by single blanks, without a line feed.
std::string format_log_line(std::chrono::system_clock::time_point at, std::string_view level,
                            std::string_view message);
std::string format_log_line(std::string_view level, std::string_view message);

// Queues `line` without blocking; false when it was dropped (and counted). Lines lost before it
// are announced first by one WARN line.
bool enqueue_log_line(const LineSender& sender, std::string line);

// Straight into the log's queue, past the filter and the redaction; nothing before
// init_native_log.
void write_native_log_line(std::string_view level, std::string_view message);

// The filter and formatting of facade events. Takes no lock.
class NativeLogSubscriber final : public log::Receiver {
 public:
  explicit NativeLogSubscriber(LineSender sender) : sender_(std::move(sender)) {}

  bool enabled(const log::Metadata& meta) override;
  void log(const log::Record& record) override;
  log::Level max_level() const override { return log::Level::Info; }
  // The event's line after its message was taken: redacted, stamped, queued. False when dropped.
  bool write_event(log::Level level, std::string_view message);

 private:
  LineSender sender_;
};

// The text an event contributes: its last "message" field, texts as they are and debug
// renderings without their outer quotes.
std::string log_event_message(const log::Record& record);

// Starts the log in `log_dir` (created when missing). Never fails; problems go to standard error.
void init_native_log(const std::filesystem::path& log_dir);

}  // namespace zorvi::diag
