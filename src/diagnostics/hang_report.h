#pragma once
// Sends the stored hang samples of the log folder, one event each, once per process start,
// and marks each file as sent after a successful flush.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error_event.h"
#include "diagnostics/hang_sample.h"

namespace zorvi::diag {

inline constexpr std::string_view kHangReportThreadName = "hang-report";
inline constexpr std::chrono::seconds kHangReportUserWait{45};
inline constexpr std::chrono::seconds kHangReportFlushTimeout{5};
inline constexpr std::size_t kHangExcerptLimit = 8000;  // Unicode scalar values, line feeds included
inline constexpr std::string_view kReportedSuffix = ".reported";

inline constexpr std::string_view kHangExceptionType = "MainThreadHang";
inline constexpr std::string_view kHangMechanism = "hang_watch";
inline constexpr std::string_view kHangFingerprint = "main-thread-hang";
inline constexpr std::string_view kUnreadableSampleFingerprint = "unreadable-sample";
inline constexpr std::string_view kUnreadableSampleValue = "Main thread hung; the sample could not be read";
inline constexpr std::string_view kIdleSampleValue = "Main thread hung; the sample caught it idle after it recovered";
inline constexpr std::string_view kHungInValue = "Main thread hung in {}";
inline constexpr std::string_view kHungInWaitingValue = "Main thread hung in {}, waiting on {}";
inline constexpr std::string_view kCulpritLabel = "{} ({})";

// The names, in listing order, that are report files: "hang-" ... ".txt", not yet reported.
std::vector<std::string> select_hang_report_files(const std::vector<std::string>& names);

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// USER, LOGNAME, USERNAME and the profile folder's last component; sorted, unique, none blank.
std::vector<std::string> collect_user_names(const EnvironmentLookup& getenv);
std::vector<std::string> collect_user_names();

// False for the identifying header lines of a sample.
bool keep_report_line(std::string_view line);
// Every absolute path cut down to "…/" and its last component.
std::string redact_paths(std::string_view text);
// Free-standing occurrences of `name` become "~".
std::string replace_user_name(std::string_view text, std::string_view name);
std::vector<std::string> scrub_report_lines(std::string_view text, const std::vector<std::string>& names);
// Whole lines, each with its line feed, while the total stays below the limit.
std::string build_hang_excerpt(const std::vector<std::string>& lines);
HangSample redact_hang_frames(HangSample sample);

// The event of one report file.
Event make_hang_event(std::string_view file_name, const std::optional<HangSample>& sample, std::string_view excerpt);

// The same event handed to the process-wide client.
void build_hang_event(std::string_view file_name, const std::optional<HangSample>& sample, std::string_view excerpt);

// Where the pass sends its events. The default is the process-wide client.
struct HangReportSink {
  std::function<bool()> bound;
  std::function<void(Event)> capture;
  std::function<bool(std::chrono::milliseconds)> flush;
};
HangReportSink error_tracking_sink();

void upload_stored_hang_reports(const std::filesystem::path& log_dir, const HangReportSink& sink,
                                const EnvironmentLookup& getenv);
void upload_stored_hang_reports(const std::filesystem::path& log_dir);

// Hang reports, then the crash records of earlier runs in `crash_folder` (when given).
void hang_report_thread_main(const std::filesystem::path& log_dir, const std::filesystem::path& crash_folder = {});
// Starts the thread "hang-report"; a thread that cannot be created means no reports this run.
void spawn_hang_report_upload(std::filesystem::path log_dir, std::filesystem::path crash_folder = {});

}  // namespace zorvi::diag
