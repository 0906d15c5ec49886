/*
 * Writes a small text record when a fatal signal or std::terminate ends the process, and turns
 * such records into events afterwards. install_crash_capture prepares a shared CrashTarget and
 * then hooks the handlers; set_crash_user changes the user in that same object. A handler takes
 * what it needs from there and writes through the folder descriptor opened in advance.
 * upload_crash_records reads the files back, hands the parsed events to the sink and renames the
 * files once the flush has succeeded.
 */
#include "diagnostics/crash_capture.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "base/file_util.h"
#include "base/signal_stack.h"
#include "base/utf8.h"
#include "diagnostics/program_symbols.h"
#include "diagnostics/signal_safe_write.h"
#include "diagnostics/symbol_demangle.h"

namespace zorvi::diag {

namespace {

// The array of this size lies on the handler's stack: 128 pointers take 1 KiB on a 64-bit system.
constexpr int kMaxFrames = 128;
constexpr std::size_t kMaxUser = 256;
constexpr std::size_t kMaxRelease = 64;
constexpr std::array<int, 5> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Everything the handler needs is prepared here, before any crash: it may not allocate or lock.
struct CrashTarget {
  // Stays -1 until capture is installed, and write_record does nothing while it is.
  int folder_fd = -1;
  char release[kMaxRelease] = {};
  std::size_t release_length = 0;
  char user[kMaxUser] = {};
  std::atomic<std::size_t> user_length{0};
  std::atomic<bool> user_set{false};
  std::atomic<bool> writing{false};
  const FrameLineWriter* frame_lines = nullptr;
};

CrashTarget& target() {
  static auto* t = new CrashTarget();  // used by the handler until the process ends
  return *t;
}

// The handler that was in place before on_terminate, which passes control on to it.
std::terminate_handler g_previous_terminate = nullptr;

// Guards installed_folder, which serves ordinary callers. The crash handler may not lock, so it
// uses the descriptor in CrashTarget instead.
std::mutex& installed_folder_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
std::optional<std::filesystem::path>& installed_folder() {
  static auto* folder = new std::optional<std::filesystem::path>();
  return *folder;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

using signal_safe::put;
using signal_safe::put_number;

// Writes "key value" lines, then the line "frames" and one line per frame. parse_crash_record
// depends on this shape, so the two have to change together.
void write_record(const char* reason, int signal) {
  auto& t = target();
  // One record per process, whichever handler comes first (terminate ends in SIGABRT).
  if (t.folder_fd < 0 || t.writing.exchange(true)) return;
  char name[64] = "crash-";
  std::size_t at = 6;
  std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  char digits[24];
  std::size_t n = 0;
  // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4 and
  // gives "crash-407". The longest 64-bit number has 20 digits, so the name needs at most 6 + 20 +
  // 8 of its 64 bytes.
  do {
    digits[n++] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0);
  while (n > 0) name[at++] = digits[--n];
  // Eight bytes: the seven characters and the terminating null that openat needs.
  std::memcpy(name + at, ".record", 8);
  // Opened relative to the folder descriptor, so no full path is built here. An older record with
  // the same process id is overwritten, and a symbolic link under that name makes the call fail.
  int fd = ::openat(t.folder_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  put(fd, kCrashRecordMagic.data(), kCrashRecordMagic.size());
  put(fd, "\nreason ");
  put(fd, reason);
  put(fd, "\nsignal ");
  put_number(fd, static_cast<std::uint64_t>(signal));
  put(fd, "\nrelease ");
  put(fd, t.release, t.release_length);
  if (t.user_set.load()) {
    put(fd, "\nuser ");
    put(fd, t.user, std::min(t.user_length.load(), kMaxUser));
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  put(fd, "\ntime ");
  put_number(fd, static_cast<std::uint64_t>(now.tv_sec));
  put(fd, "\nframes\n");
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  if (t.frame_lines)
    t.frame_lines->write(fd, frames, count);
  else
    ::backtrace_symbols_fd(frames, count, fd);
  ::fsync(fd);
  ::close(fd);
}

// The signal is blocked while its handler runs, so the one raised here is delivered on return.
void on_fatal_signal(int signal, siginfo_t*, void*) {
  write_record(signal_name(signal), signal);
  // The handler was installed with SA_RESETHAND: the default action ends the process now.
  ::raise(signal);
}

// If the previous handler aborts, the SIGABRT reaches on_fatal_signal, which finds the record
// already claimed and adds none. The abort here covers a missing previous handler or one that
// returns.
[[noreturn]] void on_terminate() {
  write_record("terminate", SIGABRT);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// Takes the first line off the text and returns it without its newline. A last line with no
// newline empties the text, so loops that run until it is empty come to an end.
std::string_view next_line(std::string_view& text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == text.npos ? text.size() : end + 1);
  return line;
}

// One line of backtrace_symbols_fd: "/path/file(symbol+0x12)[0xaddr]" or "/path/file(+0x12)[0xaddr]".
StackFrame parse_frame(std::string_view line) {
  // For example, "/opt/app/tool(_Z3runv+0x12)[0x4011d6]" gives the package "tool", the function
  // demangled from "_Z3runv" and the address "0x4011d6". With "(+0x12)" the symbol is empty and
  // the function stays unset.
  StackFrame frame;
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  std::size_t bracket = line.rfind('[');
  // A missing mark is npos, the largest value, so min picks the one that exists; with neither, the
  // whole line is the file.
  std::string_view file = line.substr(0, std::min(open, bracket));
  while (!file.empty() && file.back() == ' ') file.remove_suffix(1);
  if (auto slash = file.rfind('/'); slash != file.npos) file.remove_prefix(slash + 1);
  if (!file.empty()) frame.package = std::string(file);
  if (open != line.npos && close != line.npos && close > open) {
    std::string_view symbol = line.substr(open + 1, close - open - 1);
    symbol = symbol.substr(0, symbol.find('+'));
    if (!symbol.empty()) frame.function = demangle_symbol(symbol);
  }
  if (bracket != line.npos) {
    std::string_view address = line.substr(bracket + 1);
    address = address.substr(0, address.find(']'));
    if (address.starts_with("0x")) frame.instruction_addr = std::string(address);
  }
  return frame;
}

}  // namespace

bool install_crash_capture(const std::filesystem::path& folder, std::string_view release) {
  if (!base::ensure_directories(folder)) return false;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  auto& t = target();
  // A repeated call moves capture to the new folder.
  if (t.folder_fd >= 0) ::close(t.folder_fd);
  t.folder_fd = fd;
  {
    std::lock_guard lock(installed_folder_mutex());
    installed_folder() = folder;
  }
  // Cut to 64 bytes and stored without a terminating null; the length goes with it.
  t.release_length = std::min(release.size(), kMaxRelease);
  std::memcpy(t.release, release.data(), t.release_length);

  // The first call loads the unwinder, which allocates: not in the handler. Asked for no frames,
  // it loads it without unwinding, which would map unwind tables for nothing.
  void* warm[1];
  (void)::backtrace(warm, 0);
  // Where the executable's symbol table lies; the handler maps it only while it writes.
  if (!t.frame_lines) t.frame_lines = new FrameLineWriter();  // used by the handler until the process ends

  // This thread's; every thread the runtime starts gets its own the same way.
  base::ensure_signal_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // SA_ONSTACK runs the handler on the alternate stack, which lets it work after the thread's own
  // stack has overflowed.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a repeated call the previous handler is on_terminate itself; storing it would make it call
  // itself without end.
  if (previous != on_terminate) g_previous_terminate = previous;
  return true;
}

std::optional<std::filesystem::path> crash_capture_folder() {
  std::lock_guard lock(installed_folder_mutex());
  return installed_folder();
}

void set_crash_user(std::optional<std::string_view> user_id) {
  auto& t = target();
  // A record written in between names no user rather than half of one.
  t.user_set.store(false);
  if (!user_id) return;
  std::size_t length = std::min(user_id->size(), kMaxUser);
  std::memcpy(t.user, user_id->data(), length);
  t.user_length.store(length);
  t.user_set.store(true);
}

// Unknown keys are skipped, and a record that breaks off before its frames is still accepted as
// long as it names a reason.
std::optional<CrashRecord> parse_crash_record(std::string_view text) {
  if (next_line(text) != kCrashRecordMagic) return std::nullopt;
  CrashRecord record;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (line == "frames") break;
    // Only the first space separates, so a value may contain spaces itself.
    std::size_t space = line.find(' ');
    std::string_view key = line.substr(0, space);
    std::string_view value = space == line.npos ? std::string_view{} : line.substr(space + 1);
    if (key == "reason") {
      record.reason = std::string(value);
    } else if (key == "signal") {
      std::from_chars(value.data(), value.data() + value.size(), record.signal);
    } else if (key == "release") {
      record.release = std::string(value);
    } else if (key == "user") {
      record.user_id = std::string(value);
    } else if (key == "time") {
      long long seconds = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), seconds).ec == std::errc())
        record.time = base::SystemTime(std::chrono::seconds(seconds));
    }
  }
  if (record.reason.empty()) return std::nullopt;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (!line.empty()) record.frames.push_back(parse_frame(line));
  }
  // The innermost frames are the handler's own.
  auto own = std::find_if(record.frames.begin(), record.frames.end(), [](const StackFrame& f) {
    // A frame without a function name ends the run too, so a record with no names at all keeps its
    // frames.
    return !f.function || !f.function->starts_with("zorvi::diag::");
  });
  record.frames.erase(record.frames.begin(), own);
  // backtrace lists the innermost frame first; the event gets the outermost first.
  std::reverse(record.frames.begin(), record.frames.end());
  return record;
}

Event make_crash_event(const CrashRecord& record) {
  Event event;
  event.level = EventLevel::Fatal;
  event.timestamp = record.time;
  event.release = record.release;
  if (record.user_id) event.user = EventUser{record.user_id, base::Json::object()};
  ExceptionInfo exception;
  exception.type = record.reason;
  // A terminate record carries the number of SIGABRT as well, so the number alone cannot tell the
  // two cases apart.
  exception.value = record.signal != 0 && record.reason != "terminate"
                        ? "Fatal signal " + record.reason
                        : std::string("std::terminate was called");
  exception.mechanism = Mechanism{record.reason == "terminate" ? "terminate" : "signalhandler", false};
  exception.stacktrace = record.frames;
  event.exceptions.push_back(std::move(exception));
  return event;
}

void upload_crash_records(const std::filesystem::path& folder, const HangReportSink& sink) {
  if (!sink.bound()) return;
  std::error_code error;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(kCrashRecordPrefix) && name.ends_with(kCrashRecordSuffix)) names.push_back(name);
  }
  if (error || names.empty()) return;
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto text = base::read_file(folder / name, base::kSettingsFileLimit);
    if (!text) continue;
    auto record = parse_crash_record(base::utf8_lossy(*text));
    if (record) sink.capture(make_crash_event(*record));
  }
  // Without a completed flush the files keep their names, and a later call captures them again: an
  // event may be sent twice rather than lost.
  if (!sink.flush(kHangReportFlushTimeout)) return;
  // Covers each listed file, also one that could not be read or parsed.
  for (const auto& name : names) {
    std::error_code ignored;
    std::filesystem::rename(folder / name, folder / (name + std::string(kReportedSuffix)), ignored);
  }
}

}  // namespace zorvi::diag
