#include "platform/linux/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/async.h"
#include "base/nul_separated.h"
#include "base/signal_stack.h"

namespace zorvi::platform {

namespace {

constexpr std::size_t kFirstRead = 16 * 1024;

// Reads a whole /proc file relative to the process's folder into `text`. The kernel produces
// these files whole for each read, so a read shorter than asked for has reached the end.
bool read_at(int dir_fd, const char* name, std::string& text) {
  int fd = dir_fd >= 0 ? ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC) : ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t size = 0;
  bool ok = true;
  for (std::size_t room = std::max(text.capacity(), kFirstRead);; room *= 2) {
    text.resize_and_overwrite(room, [&](char* data, std::size_t n) {
      ssize_t got;
      do {
        got = ::read(fd, data + size, n - size);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        ok = false;
      } else {
        size += static_cast<std::size_t>(got);
      }
      return size;
    });
    if (!ok || size < room) break;
  }
  ::close(fd);
  return ok;
}

// The entries `needs` keeps, the others never copied.
std::vector<std::string> kept_entries(std::string_view bytes, const SnapshotNeeds& needs) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    auto entry = bytes.substr(start, end - start);
    if (keeps_environ_entry(needs, entry)) out.emplace_back(entry);
    start = end + 1;
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct StatFields {
  std::uint32_t parent = 0;
  std::uint64_t flags = 0;
  std::uint64_t start_ticks = 0;
};

// The fields after the command name, which may itself hold blanks and parentheses.
std::optional<StatFields> read_stat(int dir_fd, std::string& scratch) {
  if (!read_at(dir_fd, "stat", scratch)) return std::nullopt;
  const std::string* stat = &scratch;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    auto end = rest.find_first_of(" \n");
    if (rest.empty()) break;
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // state is field 3 of the line, so the parent (4), the flags (9) and the start time (22) sit at
  // 1, 6 and 19 here.
  if (fields.size() < 20) return std::nullopt;
  auto parent = number(fields[1]);
  auto flags = number(fields[6]);
  auto start = number(fields[19]);
  if (!parent || !flags || !start) return std::nullopt;
  return StatFields{static_cast<std::uint32_t>(*parent), *flags, *start};
}

// The kernel's answer to PIDFD_GET_INFO (Linux 6.13), in its first size, which every later kernel
// still accepts.
struct PidfdInfo {
  std::uint64_t mask = 0;
  std::uint64_t cgroupid = 0;
  std::uint32_t pid = 0, tgid = 0, ppid = 0, ruid = 0, rgid = 0, euid = 0, egid = 0, suid = 0, sgid = 0,
                fsuid = 0, fsgid = 0, spare = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoCreds = 1u << 1;

std::atomic<bool> pidfd_info_unsupported{false};

enum class UidLookup { Found, Gone, Unanswered };

// The owner from the process's pidfd: the kernel formats the whole status file for the same
// answer, which costs more than everything else read of a process together. The caller's folder
// descriptor is read again afterwards, so a process that ended meanwhile is seen as gone there.
UidLookup real_uid_from_pidfd(std::uint32_t pid, uid_t& uid) {
  if (pidfd_info_unsupported.load(std::memory_order_relaxed)) return UidLookup::Unanswered;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return errno == ESRCH ? UidLookup::Gone : UidLookup::Unanswered;
  PidfdInfo info;
  int rc = ::ioctl(pidfd, kPidfdGetInfo, &info);
  int error = errno;
  ::close(pidfd);
  if (rc != 0) {
    if (error == ESRCH) return UidLookup::Gone;
    if (error == ENOTTY || error == EINVAL || error == EOPNOTSUPP) pidfd_info_unsupported = true;
    return UidLookup::Unanswered;
  }
  if (!(info.mask & kPidfdInfoCreds)) return UidLookup::Unanswered;
  uid = static_cast<uid_t>(info.ruid);
  return UidLookup::Found;
}

std::optional<uid_t> real_uid(int dir_fd, std::uint32_t pid, std::string& scratch) {
  uid_t from_pidfd = 0;
  switch (real_uid_from_pidfd(pid, from_pidfd)) {
    case UidLookup::Found: return from_pidfd;
    case UidLookup::Gone: return std::nullopt;
    case UidLookup::Unanswered: break;
  }
  if (!read_at(dir_fd, "status", scratch)) return std::nullopt;
  const std::string* status = &scratch;
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + 5);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  auto end = rest.find_first_of(" \t\n");
  auto uid = number(rest.substr(0, end));
  if (!uid) return std::nullopt;
  return static_cast<uid_t>(*uid);
}

std::optional<std::string> read_link(int dir_fd, const char* name) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
  if (n <= 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

long clock_ticks() {
  static const long ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

// The wall-clock second the system booted in, as /proc/stat's btime gives it: the real-time clock
// less the time since boot, which two clock reads give without formatting all of /proc/stat. Read
// once: it follows clock adjustments, and two snapshots of one process must agree on its start.
std::uint64_t boot_time() {
  static const std::uint64_t btime = [] {
    timespec real{}, since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0)
      return std::uint64_t{0};
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    auto booted = ns(real) - ns(since_boot);
    return booted > 0 ? static_cast<std::uint64_t>(booted / 1'000'000'000) : std::uint64_t{0};
  }();
  return btime;
}

// The folder of `pid`, relative to an open /proc or, without one, by its full path.
int open_process_dir(int proc_fd, std::uint32_t pid) {
  char name[32] = "/proc/";
  char* digits = name + 6;
  auto [end, ec] = std::to_chars(digits, name + sizeof name - 1, pid);
  *end = '\0';
  return proc_fd >= 0 ? ::openat(proc_fd, digits, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void take_start(ProcessRecord& record, const StatFields& stat) {
  record.parent_pid = stat.parent;
  record.start_time = boot_time() + stat.start_ticks / static_cast<std::uint64_t>(clock_ticks());
}

// Only the user's own processes carry one: the others are never touched.
void take_creation_time(ProcessRecord& record, const StatFields& stat) {
  record.has_creation_time = true;
  record.creation_time = stat.start_ticks;
}

// Everything a record holds.
std::optional<ProcessRecord> read_whole(int dir_fd, std::uint32_t pid, std::string& scratch) {
  auto stat = read_stat(dir_fd, scratch);
  if (!stat) return std::nullopt;
  ProcessRecord record;
  record.pid = pid;
  take_start(record, *stat);
  // Another user's process is never touched, so what it runs is not read at all.
  if (auto uid = real_uid(dir_fd, pid, scratch); uid && *uid == ::getuid()) {
    take_creation_time(record, *stat);
    record.exe = read_link(dir_fd, "exe");
    record.cwd = read_link(dir_fd, "cwd");
    if (read_at(dir_fd, "cmdline", scratch)) record.cmd = base::split_nul(scratch);
    if (read_at(dir_fd, "environ", scratch)) record.environ = base::split_nul(scratch);
  }
  return record;
}

// Only what `needs` asks for: nothing for a process it does not want. A process is decided on its
// executable and kept entries; only a wanted one costs the owner's look, which is dearer than both.
std::optional<ProcessRecord> read_needed(int dir_fd, std::uint32_t pid, const SnapshotNeeds& needs,
                                         std::string& scratch) {
  auto exe = read_link(dir_fd, "exe");
  if (!exe || !needs.wants_rest) return std::nullopt;
  ProcessRecord record{.pid = pid, .exe = std::move(exe)};
  if (read_at(dir_fd, "environ", scratch)) record.environ = kept_entries(scratch, needs);
  if (!needs.wants_rest(record)) return std::nullopt;
  if (auto uid = real_uid(dir_fd, pid, scratch); !uid || *uid != ::getuid()) return std::nullopt;
  auto stat = read_stat(dir_fd, scratch);
  if (!stat) return std::nullopt;
  take_start(record, *stat);
  take_creation_time(record, *stat);
  record.cwd = read_link(dir_fd, "cwd");
  if (read_at(dir_fd, "cmdline", scratch)) record.cmd = base::split_nul(scratch);
  return record;
}

// What a thread reads /proc files into, kept between reads.
std::string& scratch_buffer() {
  thread_local std::string scratch;
  return scratch;
}

// One process through a descriptor of its folder, so that every file read is of the same process
// even if its id is taken over meanwhile. Without `needs`, everything a record holds.
std::optional<ProcessRecord> read_process_in(int proc_fd, std::uint32_t pid, const SnapshotNeeds* needs) {
  int dir_fd = open_process_dir(proc_fd, pid);
  if (dir_fd < 0) return std::nullopt;
  auto& scratch = scratch_buffer();
  auto record = needs ? read_needed(dir_fd, pid, *needs, scratch) : read_whole(dir_fd, pid, scratch);
  ::close(dir_fd);
  return record;
}

// Listed through `proc_fd` itself: its position means nothing to the lookups relative to it.
std::vector<std::uint32_t> process_ids(int proc_fd) {
  std::vector<std::uint32_t> ids;
  alignas(dirent64) char records[16 * 1024];
  long got;
  while ((got = ::syscall(SYS_getdents64, proc_fd, records, sizeof records)) > 0) {
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(records + offset);
      offset += entry->d_reclen;
      auto pid = number(entry->d_name);
      if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
      ids.push_back(static_cast<std::uint32_t>(*pid));
    }
  }
  return ids;
}

// The kernel's own processes, sorted: kthreadd, which is process 2 when it is a kernel thread, and
// the processes it started, its threads and the helper programs the kernel runs. None can be one
// of ours (an orphan goes to init, never to kthreadd), and they are often most of the table: two
// small files of kthreadd's tell them all instead of a look at each.
std::vector<std::uint32_t> kernel_process_ids(int proc_fd, std::string& scratch) {
  constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD
  std::vector<std::uint32_t> ids;
  int dir_fd = ::openat(proc_fd, "2", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return ids;
  auto stat = read_stat(dir_fd, scratch);
  if (stat && (stat->flags & kKernelThread) && read_at(dir_fd, "task/2/children", scratch)) {
    std::string_view rest(scratch);
    while (!rest.empty()) {
      auto end = rest.find_first_of(" \n");
      auto pid = number(rest.substr(0, end));
      if (pid && *pid <= UINT32_MAX) ids.push_back(static_cast<std::uint32_t>(*pid));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    ids.push_back(2);
    std::sort(ids.begin(), ids.end());
  }
  ::close(dir_fd);
  return ids;
}

// Every process costs a handful of system calls of its own, and /proc serves several readers at
// once: a few hundred processes are read by a few threads side by side, the caller among them,
// and given in /proc's order as one thread would give them.
constexpr std::size_t kMaxReaders = 8;
constexpr std::size_t kProcessesPerReader = 32;
constexpr std::size_t kProcessesPerTake = 16;

std::vector<ProcessRecord> read_processes(const SnapshotNeeds* needs) {
  std::vector<ProcessRecord> records;
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return records;
  const auto ids = process_ids(proc_fd);
  // A look with needs leaves the kernel's processes out without reading them: none is ever wanted.
  std::vector<std::size_t> to_read;
  to_read.reserve(ids.size());
  {
    auto kernel = needs ? kernel_process_ids(proc_fd, scratch_buffer()) : std::vector<std::uint32_t>();
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (!std::binary_search(kernel.begin(), kernel.end(), ids[i]) && !(needs && needs->left_out == ids[i]))
        to_read.push_back(i);
  }
  std::vector<std::optional<ProcessRecord>> slots(to_read.size());
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto read_some = [&] {
    try {
      for (std::size_t first; (first = next.fetch_add(kProcessesPerTake)) < to_read.size();) {
        for (auto k = first; k < std::min(first + kProcessesPerTake, to_read.size()); ++k)
          slots[k] = read_process_in(proc_fd, ids[to_read[k]], needs);
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next = to_read.size();
    }
  };
  std::size_t readers = std::clamp<std::size_t>(to_read.size() / kProcessesPerReader, 1, kMaxReaders);
  if (readers > 1) readers = std::min<std::size_t>(readers, base::usable_cpus());
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < readers; ++i) {
    try {
      helpers.emplace_back([&read_some] {
        pthread_setname_np(pthread_self(), "process-scan");
        base::ensure_signal_stack();
        read_some();
      });
    } catch (const std::system_error&) {
      break;  // fewer readers: the others take what this one would have
    }
  }
  read_some();
  for (auto& helper : helpers) helper.join();
  ::close(proc_fd);
  if (failure) std::rethrow_exception(failure);
  records.reserve(static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); })));
  for (auto& slot : slots)
    if (slot) records.push_back(std::move(*slot));
  return records;
}

}  // namespace

namespace linux_os {

std::optional<ProcessRecord> read_process(std::uint32_t pid) { return read_process_in(-1, pid, nullptr); }

std::vector<ProcessRecord> snapshot_processes() { return read_processes(nullptr); }

std::vector<ProcessRecord> snapshot_processes(const SnapshotNeeds& needs) { return read_processes(&needs); }

bool kill_if_same_process(std::uint32_t pid, std::uint64_t creation_time, const std::string& exe,
                          bool (*same_exe)(const std::string&, const std::string&)) {
  if (pid < 2 || pid == static_cast<std::uint32_t>(::getpid())) return false;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) return false;
  // The pidfd pins the process it was opened for: if that one is still the one looked at now, the
  // signal below cannot reach a process that took over its id.
  bool same = false;
  if (auto record = read_process(pid); record && record->has_creation_time && record->creation_time == creation_time) {
    same = record->exe && same_exe(*record->exe, exe);
  }
  bool sent = same && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U) == 0;
  ::close(pidfd);
  return sent;
}

namespace {

class ProcTable final : public ProcessTable {
 public:
  std::vector<ProcessRecord> snapshot() const override { return snapshot_processes(); }
  std::vector<ProcessRecord> snapshot_for(const SnapshotNeeds& needs) const override {
    return snapshot_processes(needs);
  }
  std::optional<ProcessRecord> read(std::uint32_t pid) const override { return read_process(pid); }
  bool kill_if_same_process(std::uint32_t pid, std::uint64_t creation_time, const std::string& exe,
                            bool (*same_exe)(const std::string&, const std::string&)) const override {
    return linux_os::kill_if_same_process(pid, creation_time, exe, same_exe);
  }
};

}  // namespace

std::shared_ptr<ProcessTable> make_process_table() { return std::make_shared<ProcTable>(); }

}  // namespace linux_os

}  // namespace zorvi::platform
