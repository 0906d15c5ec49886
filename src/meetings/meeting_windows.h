#pragma once
// The meeting prompt, the recorder pill and the reminder cards: small always-on-top windows
// showing routes of the front end. The window registry, looked up by label, is their only state;
// what is kept here is the reminders' slots and label counter, the reveal's clock and its task.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/co.h"
#include "base/time.h"
#include "meetings/reminder_payload.h"
#include "platform/app.h"

namespace zorvi::meetings {

inline constexpr std::string_view kMeetingPromptLabel = "meeting-prompt";
inline constexpr std::string_view kRecorderPillLabel = "recorder-pill";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPillNotOpen = "recorder pill window is not open";
inline constexpr std::string_view kPillShowFailed = "pill.show: ";
inline constexpr std::string_view kMainHideFailed = "main.hide: ";
inline constexpr std::chrono::milliseconds kPillRevealDelay{1200};

// Percent-encodes one query value: RFC 3986 unreserved ASCII is kept, every other byte becomes
// "%XX" in upper case.
std::string encode_query_value(std::string_view value);
std::string encode_query_value(const std::optional<std::string>& value);

std::string meeting_prompt_address(const std::optional<std::string>& app_name, const std::optional<std::string>& agent_id,
                                   const std::optional<std::string>& org_id, const std::optional<std::string>& user_id);
std::string recorder_pill_address(const std::optional<std::string>& agent_id, const std::optional<std::string>& org_id,
                                  const std::optional<std::string>& user_id);
std::string reminder_address(const ReminderPayload& payload);

// Where each window goes, in logical pixels, from the primary monitor as a window reports it
// (nothing, or a failed read, gives the fixed fallbacks).
using MonitorAnswer = std::expected<std::optional<platform::Monitor>, std::string>;
platform::LogicalPosition meeting_prompt_position(const MonitorAnswer& monitor);
platform::LogicalPosition recorder_pill_position(const MonitorAnswer& monitor);
platform::LogicalPosition reminder_position(const MonitorAnswer& monitor, std::uint64_t slot);

// The physical top edge that keeps a window's bottom edge where it was after its height became
// `logical_height` at `scale`.
std::int32_t top_keeping_bottom(std::int32_t top, std::uint32_t outer_height, double scale, double logical_height);

// The slots reminder cards stack in; a slot is taken while its window lives.
class ReminderSlots {
 public:
  // Takes the lowest free slot.
  std::uint64_t take();
  void release(std::uint64_t slot);
  std::set<std::uint64_t> taken() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint64_t> slots_;
};

class MeetingWindowsState {
 public:
  explicit MeetingWindowsState(base::Clock& clock = base::SystemClock::instance()) : clock_(clock) {}

  base::Clock& clock() { return clock_; }
  ReminderSlots& slots() { return slots_; }
  // The next reminder label's number; every call spends one.
  std::uint64_t next_reminder_number() { return counter_.fetch_add(1, std::memory_order_relaxed); }

  // The pending pill reveal, cancelled at exit.
  void keep_reveal(base::CancelHandle handle);
  void cancel_reveal();
  // The kept reveal has run to its end (and posted what it shows); tests wait on it.
  bool reveal_done();
  // Blocks until a reveal is kept and has run to its end; false when `real_timeout` passes first.
  bool wait_reveal_done(std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 private:
  base::Clock& clock_;
  ReminderSlots slots_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex mutex_;
  std::condition_variable kept_;  // a reveal was kept
  base::CancelHandle reveal_;
};

using platform::Status;

Status open_meeting_prompt(platform::App& app, const std::string& address);
Status close_window(platform::App& app, std::string_view label);
Status open_recorder_pill(platform::App& app, std::shared_ptr<MeetingWindowsState> state, const std::string& address);
Status reveal_recorder_pill(platform::App& app);
Status expand_recorder(platform::App& app);
Status collapse_recorder(platform::App& app);
Status set_recorder_pill_warning(platform::App& app, bool showing);
Status show_meeting_reminder(platform::App& app, std::shared_ptr<MeetingWindowsState> state,
                             const ReminderPayload& payload);

}  // namespace zorvi::meetings
