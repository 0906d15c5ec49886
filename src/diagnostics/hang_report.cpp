/*
 * Sends stored hang reports as warning events and renames those that were delivered. A background
 * thread waits for the telemetry user, then upload_stored_hang_reports takes each matching file
 * two ways: parse_hang_sample and redact_hang_frames give the structured part, scrub_report_lines
 * and build_hang_excerpt the text. make_hang_event joins both and the sink captures the event. One
 * flush follows the whole batch, and files are renamed only when it succeeds. Crash records are
 * uploaded last, on the same thread.
 */
#include "diagnostics/hang_report.h"

#include "diagnostics/crash_capture.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include "base/file_util.h"
#include "base/signal_stack.h"
#include "base/strcat.h"
#include "base/time.h"
#include "base/utf8.h"
#include "diagnostics/alphanumeric.h"
#include "diagnostics/error_tracking.h"
#include "diagnostics/redact.h"
#include "base/regex.h"
#include "diagnostics/telemetry_user.h"

namespace zorvi::diag {
namespace {

constexpr std::string_view kReportPrefix = "hang-";
constexpr std::string_view kReportSuffix = ".txt";
constexpr std::string_view kPathEllipsis = "\xE2\x80\xA6/";  // "…/"
constexpr std::string_view kUserNameMark = "~";
constexpr std::array<std::string_view, 3> kUserNameVariables = {"USER", "LOGNAME", "USERNAME"};
constexpr std::array<std::string_view, 12> kHeaderPrefixes = {
    "Path:",         "Identifier:", "Parent Process:", "Responsible:", "User ID:", "Load Address:",
    "Analysis Tool:", "Version:",   "Code Type:",      "Date/Time:",   "Physical footprint", "Hardware model:"};

// Group 1 is the start of the text or the character before the path; group 2 is an absolute path
// up to white space, a quote, an angle bracket or a closing bracket. Because group 1 has to match,
// the slash in "a/b" does not start a path.
const base::Regex& path_pattern() {
  static const base::Regex* compiled = new base::Regex("(^|[\\s<(\\[\"'=])(/[^\\s<>\"')\\]]+)");
  return *compiled;
}

std::optional<std::string> system_getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The profile folder: HOME, else the account's home in the user database.
std::optional<std::string> profile_folder(const EnvironmentLookup& getenv) {
  if (auto home = getenv("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // pw_dir points into `buffer`, so the text is copied before the buffer goes away.
  return std::string(found->pw_dir);
}

// "/home/dev/" gives "dev"; "/" gives an empty string, which collect_user_names skips.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (auto slash = path.rfind('/'); slash != path.npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// "%Y%m%dT%H%M%SZ", the whole text.
std::optional<base::SystemTime> parse_sample_time(std::string_view text) {
  // The fixed layout lets each field be read by position: in "20240305T141500Z" the month starts
  // at 4 and the hour at 9. The length is tested first, so the indexing stays in range.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  auto hour = number(9, 2), minute = number(11, 2), second = number(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // date.ok() refuses a day that the month lacks, such as 20240230; a second of 60 is refused as
  // well.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

std::vector<std::string> list_folder(const std::filesystem::path& dir, bool& listed) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Tells a folder that cannot be opened from an empty one. An error later in the walk ends it
  // with the names found so far, and `listed` stays true.
  listed = !ec;
  if (ec) return names;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (base::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

std::vector<std::string> select_hang_report_files(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (name.starts_with(kReportPrefix) && name.ends_with(kReportSuffix)) kept.push_back(name);
  }
  return kept;
}

std::vector<std::string> collect_user_names(const EnvironmentLookup& getenv) {
  std::vector<std::string> names;
  for (std::string_view variable : kUserNameVariables) {
    if (auto value = getenv(variable); value && base::is_valid_utf8(*value)) names.push_back(*value);
  }
  if (auto profile = profile_folder(getenv)) {
    std::string name = last_component(base::utf8_lossy(*profile));
    if (!name.empty() && name != "/") names.push_back(std::move(name));
  }
  std::erase_if(names, [](const std::string& n) { return base::trim_unicode_whitespace(n).empty(); });
  // std::unique removes only equal neighbours, so the names are sorted first; USER and LOGNAME
  // often hold the same one.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> collect_user_names() { return collect_user_names(system_getenv); }

// The comparison ignores indentation but not case: "  Path: x" is dropped and "path: x" is kept.
bool keep_report_line(std::string_view line) {
  std::string_view rest = base::trim_unicode_whitespace_start(line);
  return std::none_of(kHeaderPrefixes.begin(), kHeaderPrefixes.end(),
                      [&](std::string_view prefix) { return rest.starts_with(prefix); });
}

// Shortens absolute paths to their last component: "at /usr/lib/libfoo.so" becomes "at
// …/libfoo.so", with the space put back from group 1. Trailing slashes are removed first, so
// "/usr/lib/" gives "…/lib" and not an empty name.
std::string redact_paths(std::string_view text) {
  const base::Regex& pattern = path_pattern();
  std::string out;
  std::size_t copied = 0;
  std::size_t offset = 0;
  while (auto m = pattern.find(text, offset)) {
    out.append(text.substr(copied, m->begin() - copied));
    out.append(m->group(text, 1));
    out.append(kPathEllipsis);
    std::string_view path = m->group(text, 2);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (auto slash = path.rfind('/'); slash != path.npos) path.remove_prefix(slash + 1);
    out.append(path);
    copied = offset = m->end();
  }
  out.append(text.substr(copied));
  return out;
}

std::string replace_user_name(std::string_view text, std::string_view name) {
  // find reports an empty name at the position it starts from, so the loop below would never move
  // on.
  if (name.empty()) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text.find(name, pos)) != text.npos) {
    std::size_t end = pos + name.size();
    // Replaces whole words only: with the name "dev", "dev/device" becomes "~/device", since a
    // letter follows the second hit. A skipped hit is copied later with the text around it,
    // because `copied` moves only on a replacement.
    if (!alphanumeric_before(text, pos) && !alphanumeric_at(text, end)) {
      out.append(text.substr(copied, pos - copied));
      out.append(kUserNameMark);
      copied = end;
    }
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::vector<std::string> scrub_report_lines(std::string_view text, const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    bool terminated = end != text.npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A '\r' belongs to the line ending only before a '\n'; at the very end of the text it stays.
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    if (!keep_report_line(line)) continue;
    // Paths are shortened before names are replaced, so the last component is still covered: with
    // the name "dev", "/home/dev" becomes "…/dev" and then "…/~".
    std::string scrubbed = redact_paths(line);
    for (const std::string& name : names) scrubbed = replace_user_name(scrubbed, name);
    lines.push_back(std::move(scrubbed));
  }
  return lines;
}

std::string build_hang_excerpt(const std::vector<std::string>& lines) {
  std::string excerpt;
  std::size_t count = 0;
  for (const std::string& line : lines) {
    std::size_t line_count = base::utf8_scalar_count(line);
    // Stops at the first line that does not fit, so the excerpt has whole lines and no gaps. The
    // >= leaves room for the newline: with a limit of 10, two lines of 4 characters use 5 + 5 = 10
    // and nothing more is added.
    if (count + line_count >= kHangExcerptLimit) break;
    excerpt.append(line);
    excerpt.push_back('\n');
    count += line_count + 1;
  }
  return excerpt;
}

// make_hang_event copies these fields into the exception value, tags and fingerprint as they are,
// so the sample has to pass through here first.
HangSample redact_hang_frames(HangSample sample) {
  sample.culprit = redact_paths(sample.culprit);
  sample.culprit_library = redact_paths(sample.culprit_library);
  for (HangPathFrame& frame : sample.frames) {
    frame.function = redact_paths(frame.function);
    frame.library = redact_paths(frame.library);
  }
  if (sample.waiting_on) sample.waiting_on = redact_paths(*sample.waiting_on);
  return sample;
}

Event make_hang_event(std::string_view file_name, const std::optional<HangSample>& sample, std::string_view excerpt) {
  Event event;
  event.level = EventLevel::Warning;
  ExceptionInfo exception;
  exception.type = std::string(kHangExceptionType);
  exception.mechanism = Mechanism{std::string(kHangMechanism), true};
  if (sample) {
    const std::string origin(hang_origin_text(sample->origin));
    if (sample->origin == HangOrigin::Idle) {
      exception.value = std::string(kIdleSampleValue);
    } else {
      std::string label = base::fmt(kCulpritLabel, sample->culprit, sample->culprit_library);
      exception.value = sample->waiting_on ? base::fmt(kHungInWaitingValue, label, *sample->waiting_on)
                                           : base::fmt(kHungInValue, label);
    }
    std::vector<StackFrame> frames;
    for (const HangPathFrame& f : sample->frames) {
      frames.push_back(StackFrame{f.function, f.library, f.library, std::nullopt, f.library == kAppExecutableName});
    }
    exception.stacktrace = std::move(frames);
    // Events with equal fingerprints are grouped into one issue, so hangs group by origin and
    // culprit, whatever their file name or other frames.
    event.fingerprint = {std::string(kHangFingerprint), origin, sample->culprit};
    event.tags["hang.origin"] = origin;
    event.tags["hang.culprit_library"] = sample->culprit_library;
    if (sample->waiting_on) event.tags["hang.waiting_on"] = *sample->waiting_on;
    event.extra["culprit"] = sample->culprit;
    event.extra["culprit_samples"] = sample->culprit_samples;
  } else {
    exception.value = std::string(kUnreadableSampleValue);
    event.fingerprint = {std::string(kHangFingerprint), std::string(kUnreadableSampleFingerprint)};
    event.tags["hang.origin"] = "unknown";
  }
  event.exceptions.push_back(std::move(exception));
  event.extra["sample_file"] = std::string(file_name);
  // "hang-20240305T141500Z.txt" leaves 25 - 5 - 4 = 16 characters of stamp. The size test keeps
  // that subtraction from wrapping, and a stamp that does not parse only means that "sampled_at"
  // is left out.
  if (file_name.starts_with(kReportPrefix) && file_name.ends_with(kReportSuffix) &&
      file_name.size() >= kReportPrefix.size() + kReportSuffix.size()) {
    std::string_view stamp =
        file_name.substr(kReportPrefix.size(), file_name.size() - kReportPrefix.size() - kReportSuffix.size());
    if (auto at = parse_sample_time(stamp)) {
      event.extra["sampled_at"] = base::format_rfc3339(*at, base::FractionDigits::None, false);
    }
  }
  event.extra["sample"] = redact_text(excerpt);
  return event;
}

void build_hang_event(std::string_view file_name, const std::optional<HangSample>& sample, std::string_view excerpt) {
  capture_event(make_hang_event(file_name, sample, excerpt));
}

HangReportSink error_tracking_sink() {
  return HangReportSink{
      [] { return error_tracking_bound(); },
      [](Event event) { capture_event(std::move(event)); },
      [](std::chrono::milliseconds timeout) { return flush_error_tracking(timeout); },
  };
}

void upload_stored_hang_reports(const std::filesystem::path& log_dir, const HangReportSink& sink,
                                const EnvironmentLookup& getenv) {
  // With nowhere to send them the reports stay as they are, for a run that has a client.
  if (!sink.bound()) return;
  bool listed = false;
  std::vector<std::string> names = select_hang_report_files(list_folder(log_dir, listed));
  if (!listed || names.empty()) return;
  for (const std::string& name : names) {
    // A file that cannot be read or is not valid UTF-8 leaves this empty; it still gives an event
    // and is renamed with the others.
    std::string text;
    if (auto content = base::read_file(log_dir / name, base::kSettingsFileLimit); content && base::is_valid_utf8(*content)) {
      text = std::move(*content);
    }
    std::optional<HangSample> sample = parse_hang_sample(text);
    if (sample) sample = redact_hang_frames(std::move(*sample));
    std::vector<std::string> user_names = collect_user_names(getenv);
    std::string excerpt = build_hang_excerpt(scrub_report_lines(text, user_names));
    sink.capture(make_hang_event(name, sample, excerpt));
  }
  // With the error-tracking sink, flush answers for everything the client queued. One failed
  // event, from this batch or elsewhere, leaves all the files unrenamed, and a later run sends
  // them again.
  if (!sink.flush(kHangReportFlushTimeout)) return;
  for (const std::string& name : names) {
    std::error_code ignored;
    // A report whose rename fails is sent again by a later run. kReportedSuffix must not end in
    // ".txt", or select_hang_report_files would pick the renamed file up again.
    std::filesystem::rename(log_dir / name, log_dir / (name + std::string(kReportedSuffix)), ignored);
  }
}

void upload_stored_hang_reports(const std::filesystem::path& log_dir) {
  upload_stored_hang_reports(log_dir, error_tracking_sink(), system_getenv);
}

void hang_report_thread_main(const std::filesystem::path& log_dir, const std::filesystem::path& crash_folder) {
  wait_for_telemetry_user(kHangReportUserWait);
  upload_stored_hang_reports(log_dir);
  if (!crash_folder.empty()) upload_crash_records(crash_folder, error_tracking_sink());
}

void spawn_hang_report_upload(std::filesystem::path log_dir, std::filesystem::path crash_folder) {
  try {
    // The thread is detached and can outlive this call, so it owns both paths.
    std::thread reporter([log_dir = std::move(log_dir), crash_folder = std::move(crash_folder)] {
      pthread_setname_np(pthread_self(), std::string(kHangReportThreadName).c_str());
      base::ensure_signal_stack();
      hang_report_thread_main(log_dir, crash_folder);
    });
    reporter.detach();
  } catch (...) {
    // No reports in this run.
  }
}

}  // namespace zorvi::diag
