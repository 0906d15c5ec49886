/*
 * Supplies real and hand-driven time to code that waits, and converts instants to and from RFC
 * 3339 text, Unix counts and local time in named zones. SystemClock passes its calls on to the
 * standard library. ManualClock keeps two counters of its own: advance shifts both, wakes blocked
 * threads and then runs the alarms that fell due. In Advance mode a sleep or wait moves the clock
 * itself, while in Block mode it lasts until another thread does. mu_ guards the alarms, the
 * waiter list and waiting_, and is taken before a waiter's own mutex.
 */
#include "base/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "base/rfc3339.h"
#include "base/strcat.h"

namespace zorvi::base {
namespace chr = std::chrono;

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // A sum overflows only when both numbers have the same sign, so b alone tells which end to stop
  // at: the largest value plus 1 stays the largest.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

SteadyTime Clock::deadline_after(chr::nanoseconds timeout) const {
  SteadyTime now = steady_now();
  if (timeout.count() <= 0) return now;
  // Compared with the room left, as adding first could overflow. A timeout of nanoseconds::max()
  // gives SteadyTime::max(), which SystemClock::wait_until takes as no deadline.
  auto room = chr::duration_cast<chr::nanoseconds>(SteadyTime::max() - now);
  if (timeout >= room) return SteadyTime::max();
  return now + chr::duration_cast<SteadyTime::duration>(timeout);
}

std::optional<Clock::AlarmId> Clock::set_alarm(SteadyTime, std::move_only_function<void()>) { return std::nullopt; }
bool Clock::cancel_alarm(AlarmId) { return false; }

// ---- SystemClock

SystemClock& SystemClock::instance() {
  // Never destroyed: detached threads keep reading the clock while the process ends.
  static SystemClock* clock = new SystemClock;
  return *clock;
}
SystemTime SystemClock::now() const { return chr::system_clock::now(); }
SteadyTime SystemClock::steady_now() const { return chr::steady_clock::now(); }
void SystemClock::sleep_for(chr::nanoseconds duration) { std::this_thread::sleep_for(duration); }
bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                             const std::function<bool()>& ready) {
  // Without a deadline this returns only once ready() holds; the timed wait below returns false if
  // ready() is still false at the deadline.
  if (deadline == SteadyTime::max()) {
    cv.wait(lock, [&] { return ready(); });
    return true;
  }
  return cv.wait_until(lock, deadline, [&] { return ready(); });
}

// ---- ManualClock

struct ManualClock::Waiter {
  // The node links one blocked wait_until call into the list at waiters_head_. It lives on that
  // thread's stack and points to the caller's mutex and condition variable, so it must be unlinked
  // under mu_ before the call returns.
  std::mutex* mu;
  std::condition_variable* cv;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

ManualClock::ManualClock(SleepMode mode) : ManualClock(from_unix_millis(kDefaultStartUnixMillis), mode) {}

ManualClock::ManualClock(SystemTime start, SleepMode mode)
    : mode_(mode),
      system_ns_(chr::duration_cast<chr::nanoseconds>(start.time_since_epoch()).count()),
      // Any fixed origin will do for the steady clock; an hour in keeps "now - x" positive.
      steady_ns_(chr::duration_cast<chr::nanoseconds>(chr::hours(1)).count()) {}

SystemTime ManualClock::now() const {
  return SystemTime(chr::duration_cast<SystemTime::duration>(chr::nanoseconds(system_ns_.load())));
}
SteadyTime ManualClock::steady_now() const {
  return SteadyTime(chr::duration_cast<SteadyTime::duration>(chr::nanoseconds(steady_ns_.load())));
}

void ManualClock::wake_all_locked() {
  // Taking each waiter's mutex before notifying closes the gap between its check and its wait.
  // Waiters never hold their mutex while taking mu_, so this order cannot deadlock.
  for (Waiter* w = waiters_head_; w != nullptr; w = w->next) {
    std::lock_guard g(*w->mu);
    w->cv->notify_all();
  }
  changed_.notify_all();
}

void ManualClock::advance(chr::nanoseconds duration) {
  {
    std::lock_guard lk(mu_);
    system_ns_.store(saturating_add(system_ns_.load(), duration.count()));
    steady_ns_.store(saturating_add(steady_ns_.load(), duration.count()));
    wake_all_locked();
  }
  run_due_alarms();
}

void ManualClock::run_due_alarms() {
  // Due alarms leave alarms_ before the first of them runs, so none fires twice and cancel_alarm
  // returns false for one already taken.
  std::vector<std::move_only_function<void()>> due;
  {
    std::lock_guard lk(mu_);
    std::int64_t now = steady_ns_.load();
    for (auto it = alarms_.begin(); it != alarms_.end();) {
      if (it->second.deadline_ns <= now) {
        due.push_back(std::move(it->second.due));
        it = alarms_.erase(it);
        --waiting_;
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: an alarm may set another one.
  for (auto& fn : due) fn();
}

std::optional<Clock::AlarmId> ManualClock::set_alarm(SteadyTime deadline, std::move_only_function<void()> due) {
  std::int64_t deadline_ns = chr::duration_cast<chr::nanoseconds>(deadline.time_since_epoch()).count();
  AlarmId id;
  bool queued = false;
  // Read before the alarm is queued: in Block mode a test may move the clock, the alarm fire and
  // the clock be gone as soon as the lock is let go, so nothing of it is read after that.
  const SleepMode mode = mode_;
  {
    std::lock_guard lk(mu_);
    id = next_alarm_++;
    // Advance mode queues even a due alarm, for advance or run_due_alarms to fire below; Block
    // mode queues only one that lies ahead. With the clock at 3600 s and a deadline of 3605 s,
    // Advance mode jumps 5 s and the callback runs within this call, while Block mode leaves it
    // queued.
    if (deadline_ns > steady_ns_.load() || mode == SleepMode::Advance) {
      alarms_.emplace(id, Alarm{deadline_ns, std::move(due)});
      ++waiting_;
      queued = true;
      changed_.notify_all();
    }
  }
  if (mode == SleepMode::Advance) {
    std::int64_t gap = deadline_ns - steady_ns_.load();
    if (gap > 0) {
      advance(chr::nanoseconds(gap));
    } else {
      run_due_alarms();
    }
  } else if (!queued) {
    // Already due: runs now, as the clock stands past it.
    auto fn = std::move(due);
    fn();
  }
  return id;
}

bool ManualClock::cancel_alarm(AlarmId id) {
  std::move_only_function<void()> gone;  // destroyed outside the lock
  std::lock_guard lk(mu_);
  auto it = alarms_.find(id);
  if (it == alarms_.end()) return false;
  gone = std::move(it->second.due);
  alarms_.erase(it);
  --waiting_;
  changed_.notify_all();
  return true;
}

void ManualClock::set_now(SystemTime time) {
  std::lock_guard lk(mu_);
  // Only the wall clock is set. Deadlines are measured on steady_ns_, so no sleep ends and no
  // alarm falls due, but woken waiters test ready() again.
  system_ns_.store(chr::duration_cast<chr::nanoseconds>(time.time_since_epoch()).count());
  wake_all_locked();
}

void ManualClock::sleep_for(chr::nanoseconds duration) {
  if (duration.count() <= 0) return;
  if (mode_ == SleepMode::Advance) {
    advance(duration);
    return;
  }
  std::unique_lock lk(mu_);
  std::int64_t deadline = saturating_add(steady_ns_.load(), duration.count());
  // Counted and announced under mu_, which only the wait lets go of, so a thread that sees this
  // sleep in wait_for_waiters can't move the clock before the sleep is listening.
  ++waiting_;
  changed_.notify_all();
  changed_.wait(lk, [&] { return steady_ns_.load() >= deadline; });
  --waiting_;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, SteadyTime deadline,
                             const std::function<bool()>& ready) {
  if (ready()) return true;
  if (steady_now() >= deadline) return ready();
  if (mode_ == SleepMode::Advance) {
    auto gap = chr::duration_cast<chr::nanoseconds>(deadline - steady_now());
    // advance may run alarms that want this very mutex, so the caller's lock is let go first.
    // ready() is asked afterwards because such an alarm may have made it true.
    lock.unlock();
    advance(gap);
    lock.lock();
    return ready();
  }
  Waiter w{lock.mutex(), &cv};
  lock.unlock();
  {
    std::lock_guard lk(mu_);
    w.next = waiters_head_;
    if (waiters_head_ != nullptr) waiters_head_->prev = &w;
    waiters_head_ = &w;
    ++waiting_;
    changed_.notify_all();
  }
  // The clock may have moved before this lock was taken, so the loop tests ready() and the time
  // before its first wait. A later move must take this mutex to notify, and so can't fall between
  // the test and the wait.
  lock.lock();
  while (!ready() && steady_now() < deadline) cv.wait(lock);
  lock.unlock();
  {
    std::lock_guard lk(mu_);
    // wake_all_locked follows these pointers, so the neighbours are joined, and the head moved on
    // if w was first, before w goes out of scope.
    if (w.prev != nullptr) w.prev->next = w.next;
    if (w.next != nullptr) w.next->prev = w.prev;
    if (waiters_head_ == &w) waiters_head_ = w.next;
    --waiting_;
  }
  lock.lock();
  return ready();
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

bool ManualClock::wait_for_waiters(std::size_t count, chr::milliseconds real_timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, real_timeout, [&] { return waiting_ >= count; });
}

bool ManualClock::wait_for_alarms_after(SteadyTime time, chr::milliseconds real_timeout) const {
  const std::int64_t after_ns = chr::duration_cast<chr::nanoseconds>(time.time_since_epoch()).count();
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, real_timeout, [&] {
    // waiting_ counts sleeps, waits and alarms alike, so it equals alarms_.size() only when alarms
    // are all that is pending: two alarms and one sleep give 3 against 2. Having no alarms at all
    // doesn't count as success.
    if (waiting_ == 0 || waiters_head_ != nullptr || alarms_.size() != waiting_) return false;
    for (const auto& [id, alarm] : alarms_)
      if (alarm.deadline_ns <= after_ns) return false;
    return true;
  });
}

// ---- RFC 3339

std::string format_rfc3339(SystemTime time, FractionDigits digits, bool use_z) {
  // Rounds towards the past so that the smaller parts stay non-negative before 1970: 1 ms before
  // the epoch is second -1 plus 999000000 ns, on day -1 at second 86399, and prints as
  // 1969-12-31T23:59:59.999.
  auto secs = chr::floor<chr::seconds>(time);
  auto nanos = static_cast<std::uint32_t>(chr::duration_cast<chr::nanoseconds>(time - secs).count());
  auto day = chr::floor<chr::days>(secs);

  std::string out;
  // Room for 19 characters of date and time, 10 of fraction and 6 of offset, with a four-digit
  // year.
  out.reserve(35);
  append_rfc3339_date_time(out, day.time_since_epoch().count(), (secs - day).count());
  switch (digits) {
    case FractionDigits::None: break;
    case FractionDigits::Millis: append_rfc3339_millis(out, nanos); break;
    case FractionDigits::Auto: append_rfc3339_fraction(out, nanos); break;
  }
  out += use_z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339_millis(SystemTime time) { return format_rfc3339(time, FractionDigits::Millis, true); }

std::expected<SystemTime, std::string> parse_rfc3339(std::string_view s) {
  auto fields = scan_rfc3339(s);
  if (!fields) {
    std::string_view why;
    switch (fields.error()) {
      case Rfc3339Fault::Date: why = "date"; break;
      case Rfc3339Fault::Separator: why = "separator"; break;
      case Rfc3339Fault::Time: why = "time"; break;
      case Rfc3339Fault::Fraction: why = "fraction"; break;
      case Rfc3339Fault::Offset: why = "offset"; break;
      case Rfc3339Fault::OffsetRange: why = "offset out of range"; break;
      case Rfc3339Fault::Trailing: why = "trailing characters"; break;
      case Rfc3339Fault::NoSuchDate: why = "no such date"; break;
      case Rfc3339Fault::TimeRange: why = "time out of range"; break;
    }
    return std::unexpected(cat("invalid RFC 3339 date-time: ", why));
  }
  const Rfc3339Fields& f = *fields;
  chr::year_month_day ymd{chr::year{f.year}, chr::month{static_cast<unsigned>(f.month)},
                          chr::day{static_cast<unsigned>(f.day)}};
  // The offset counts east of UTC, so it is subtracted: 12:00:00+02:00 becomes 10:00 UTC. A leap
  // second rolls over, 23:59:60 giving 00:00:00 of the next day.
  return chr::sys_days{ymd} + chr::hours(f.hour) + chr::minutes(f.minute) + chr::seconds(f.second) +
         chr::nanoseconds(f.nanos) - chr::minutes(f.offset_minutes);
}

std::int64_t to_unix_millis(SystemTime time) {
  // Floors, so half a millisecond before the epoch is -1 and not 0.
  return chr::floor<chr::milliseconds>(time.time_since_epoch()).count();
}
SystemTime from_unix_millis(std::int64_t millis) {
  return SystemTime(chr::duration_cast<SystemTime::duration>(chr::milliseconds(millis)));
}
std::int64_t to_unix_seconds(SystemTime time) { return chr::floor<chr::seconds>(time.time_since_epoch()).count(); }
SystemTime from_unix_seconds(std::int64_t seconds) {
  return SystemTime(chr::duration_cast<SystemTime::duration>(chr::seconds(seconds)));
}

// ---- Time zones

namespace {

const date::time_zone* find_zone(std::string_view name) {
  try {
    // locate_zone throws for a name it doesn't know; null lets each caller decide how to report
    // it.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string unknown_zone(std::string_view name) { return cat("Unknown time zone \"", name, "\""); }

}  // namespace

bool is_time_zone(std::string_view name) { return !name.empty() && find_zone(name) != nullptr; }

std::expected<std::string, std::string> local_time_zone_name() {
  // TZ wins when it names a zone, with or without a leading colon, as in ":Europe/Berlin". A rule
  // such as "CET-1CEST" is no zone name and falls through to the system's zone.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (is_time_zone(name)) return std::string(name);
  }
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception& e) {
    return std::unexpected(cat("Could not determine the system time zone: ", e.what()));
  }
}

std::expected<ZonedLocal, std::string> to_zoned_local(SystemTime time, std::string_view zone) {
  const date::time_zone* tz = find_zone(zone);
  if (tz == nullptr) return std::unexpected(unknown_zone(zone));
  try {
    date::sys_info info = tz->get_info(date::sys_time<chr::nanoseconds>(time.time_since_epoch()));
    // Local time is the UTC count shifted by the offset: 10:00 UTC at an offset of 2 h becomes
    // 12:00.
    LocalTime local{time.time_since_epoch() + info.offset};
    return ZonedLocal{local, info.offset, info.abbrev};
  } catch (const std::exception& e) {
    return std::unexpected(cat("Could not convert to ", zone, ": ", e.what()));
  }
}

std::expected<LocalResolution, std::string> from_zoned_local(LocalTime local, std::string_view zone) {
  const date::time_zone* tz = find_zone(zone);
  if (tz == nullptr) return std::unexpected(unknown_zone(zone));
  try {
    date::local_info info = tz->get_info(date::local_time<chr::nanoseconds>(local.time_since_epoch()));
    auto instant = [&](const date::sys_info& si) { return SystemTime(local.time_since_epoch() - si.offset); };
    LocalResolution out;
    switch (info.result) {
      case date::local_info::unique:
        out.kind = LocalResolution::Kind::Unique;
        out.earliest = out.latest = instant(info.first);
        break;
      case date::local_info::ambiguous:
        out.kind = LocalResolution::Kind::Ambiguous;
        // When clocks go back, a stretch of wall time occurs twice. first holds the offset before
        // the change and so gives the earlier instant: an autumn 02:30 in Berlin is 00:30 UTC at
        // +2 h and 01:30 UTC at +1 h.
        out.earliest = instant(info.first);
        out.latest = instant(info.second);
        break;
      default:
        // The wall clock skipped this time, so no instant matches and earliest and latest keep
        // their defaults.
        out.kind = LocalResolution::Kind::Nonexistent;
        break;
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(cat("Could not convert from ", zone, ": ", e.what()));
  }
}

}  // namespace zorvi::base
