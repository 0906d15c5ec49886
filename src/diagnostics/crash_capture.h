#pragma once
// Fatal program errors: a fatal signal or std::terminate leaves a crash record in a folder of
// ours, written from the dying process with nothing but system calls; a later run sends each
// record as a fatal error-tracking event.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error_event.h"
#include "diagnostics/hang_report.h"

namespace zorvi::diag {

inline constexpr std::string_view kCrashFolderName = "crashes";
inline constexpr std::string_view kCrashRecordPrefix = "crash-";
inline constexpr std::string_view kCrashRecordSuffix = ".record";
inline constexpr std::string_view kCrashRecordMagic = "zorvi-crash 1";

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on the alternate stack
// each thread gets from base::ensure_signal_stack) and for std::terminate. Records go into
// `folder`, which is created. False when the folder
// cannot be opened; the handlers are then not installed. The process still dies as it would
// have: the signal is raised again with its default action.
bool install_crash_capture(const std::filesystem::path& folder, std::string_view release);

// The folder the handlers write into, once installed.
std::optional<std::filesystem::path> crash_capture_folder();

// The user a record written from now on names (the handler cannot take locks).
void set_crash_user(std::optional<std::string_view> user_id);

struct CrashRecord {
  std::string reason;  // "SIGSEGV", ..., or "terminate"
  int signal = 0;
  std::string release;
  std::optional<std::string> user_id;
  std::optional<base::SystemTime> time;
  std::vector<StackFrame> frames;  // outermost call first
};

std::optional<CrashRecord> parse_crash_record(std::string_view text);
Event make_crash_event(const CrashRecord& record);

// Sends every record in `folder` as a fatal event; after a flush that delivered them all, each
// is renamed with kReportedSuffix. With no client bound nothing is touched.
void upload_crash_records(const std::filesystem::path& folder, const HangReportSink& sink);

}  // namespace zorvi::diag
