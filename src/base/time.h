#pragma once
// Injectable clocks, RFC 3339 text, Unix time and IANA time-zone conversions (system database).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::base {

using SystemTime = std::chrono::system_clock::time_point;  // nanosecond resolution
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
  virtual SteadyTime steady_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // Waits on `cv` (with `lock` held, as std::condition_variable does) until `ready()` holds or
  // this clock reaches `deadline`; returns ready(). Whoever makes ready() true notifies `cv`
  // while holding the lock's mutex.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                          const std::function<bool()>& ready) = 0;

  // False for clocks that keep their own time (tests): those take alarms, and a real timer
  // would not follow them.
  virtual bool follows_real_time() const { return true; }

  // Runs `due` once, when this clock's steady time reaches `deadline`, on the thread that moves
  // it there (at once on this thread when it has). Only clocks that keep their own time take
  // alarms; the others return nullopt.
  using AlarmId = std::uint64_t;
  virtual std::optional<AlarmId> set_alarm(SteadyTime deadline, std::move_only_function<void()> due);
  // True when the alarm had not run and now never will.
  virtual bool cancel_alarm(AlarmId id);

  // The deadline `timeout` from now, saturating instead of overflowing.
  SteadyTime deadline_after(std::chrono::nanoseconds timeout) const;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) {
    return wait_until(lock, cv, deadline_after(timeout), ready);
  }
};

class SystemClock final : public Clock {
 public:
  static SystemClock& instance();
  SystemTime now() const override;
  SteadyTime steady_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) override;
};

// A clock that moves only when told. In Advance mode a sleep or a timed wait that would block
// moves the clock to its deadline and returns at once (for single-threaded tests). In Block mode
// it blocks until another thread advances the clock past the deadline or the wait is satisfied;
// wait_for_waiters lets a test see that the code under test has reached its wait first.
class ManualClock final : public Clock {
 public:
  enum class SleepMode { Advance, Block };

  static constexpr std::int64_t kDefaultStartUnixMillis = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

  explicit ManualClock(SleepMode mode = SleepMode::Advance);
  ManualClock(SystemTime start, SleepMode mode);

  SystemTime now() const override;
  SteadyTime steady_now() const override;
  void sleep_for(std::chrono::nanoseconds duration) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                  const std::function<bool()>& ready) override;

  // In Advance mode an alarm that is not due yet moves the clock to its deadline.
  bool follows_real_time() const override { return false; }
  std::optional<AlarmId> set_alarm(SteadyTime deadline, std::move_only_function<void()> due) override;
  bool cancel_alarm(AlarmId id) override;

  void advance(std::chrono::nanoseconds duration);  // moves both clocks; wakes waits that are due
  void set_now(SystemTime time);                    // a wall-clock jump: the steady clock stays

  std::size_t waiters() const;  // threads blocked in sleep_for or wait_until, plus alarms set, right now
  // Blocks (in real time, at most `real_timeout`) until at least `count` waiters wait on this clock.
  bool wait_for_waiters(std::size_t count, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;
  // Blocks (in real time, at most `real_timeout`) until something waits on this clock and all that
  // waits are alarms falling after `time`: an earlier wait has been replaced by a later one.
  bool wait_for_alarms_after(SteadyTime time, std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

 private:
  struct Waiter;
  void wake_all_locked();
  void run_due_alarms();

  struct Alarm {
    std::int64_t deadline_ns;
    std::move_only_function<void()> due;
  };

  SleepMode mode_;
  std::atomic<std::int64_t> system_ns_;
  std::atomic<std::int64_t> steady_ns_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Waiter* waiters_head_ = nullptr;  // intrusive list of blocked wait_until calls
  std::size_t waiting_ = 0;
  std::map<AlarmId, Alarm> alarms_;  // by id, which is also the order they were set in
  AlarmId next_alarm_ = 1;
};

// RFC 3339 in UTC with exactly three fraction digits and "Z": "2026-01-02T03:04:05.678Z".
std::string format_rfc3339_millis(SystemTime time);

enum class FractionDigits {
  None,    // whole seconds
  Millis,  // always 3
  Auto,    // none when zero, else the fewest of 3, 6 or 9 that show the fraction exactly
};
// RFC 3339 in UTC with the offset written "Z" or "+00:00".
std::string format_rfc3339(SystemTime time, FractionDigits digits, bool use_z);

// Date "YYYY-MM-DD", "T" (or "t" or one blank), "hh:mm:ss", an optional fraction of any length
// (read to the nanosecond), then "Z"/"z" or "+hh:mm"/"-hh:mm" up to 23:59. The date must exist;
// seconds may be 60 (a leap second, read as the first instant of the next minute).
std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text);

std::int64_t to_unix_millis(SystemTime time);  // rounded toward the past
SystemTime from_unix_millis(std::int64_t millis);
std::int64_t to_unix_seconds(SystemTime time);  // rounded toward the past
SystemTime from_unix_seconds(std::int64_t seconds);

// Wall-clock time in some zone, not tied to an instant.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

// True when `name` is a zone or a link of the system database, matched exactly.
bool is_time_zone(std::string_view name);

// The system's own zone name ("Europe/Berlin"), from /etc/localtime or TZ.
std::expected<std::string, std::string> local_time_zone_name();

struct ZonedLocal {
  LocalTime local;
  std::chrono::seconds offset;  // local minus UTC
  std::string abbreviation;     // "CET", "CEST"
};
std::expected<ZonedLocal, std::string> to_zoned_local(SystemTime time, std::string_view zone);

struct LocalResolution {
  enum class Kind {
    Unique,       // earliest == latest
    Ambiguous,    // the clocks went back: the wall time occurs twice, earliest < latest
    Nonexistent,  // the clocks went forward over it: no instant; earliest/latest unset
  };
  Kind kind = Kind::Nonexistent;
  SystemTime earliest{};
  SystemTime latest{};
};
std::expected<LocalResolution, std::string> from_zoned_local(LocalTime local, std::string_view zone);

}  // namespace zorvi::base
