/*
 * Starts the client binary with its standard streams on pipes and a private set of folders, then
 * talks to it in lines of JSON. Both ways of running it share one spawn step: one keeps the child
 * alive for requests and replies, the other feeds it its input at once and collects output until
 * it ends. For the long-lived child, bytes from the pipe are buffered, cut into lines, parsed and
 * kept in a list that waits and requests search. Finishing closes the child's input, so requests
 * must come before it.
 */
#include "headless_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zorvi::testing {

namespace fs = std::filesystem;

XdgHome::XdgHome() : root_(dir_.path()) {
  if (root_.empty()) throw std::runtime_error("no temporary folder");
  for (const char* d : {"config", "data", "cache", "runtime", "home"}) fs::create_directories(root_ / d);
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

std::vector<std::string> XdgHome::env() const {
  return {"XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
          "XDG_CACHE_HOME=" + (root_ / "cache").string(), "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
          "HOME=" + (root_ / "home").string()};
}

fs::path client_binary() {
  const char* dir = std::getenv("ZORVI_BUILD_DIR");
  return fs::path(dir ? dir : ".") / "zorvi-desktop";
}

namespace {

// The pointers lead into the strings of v, so v must outlive the result unchanged; the closing
// null marks the end of the array for exec.
std::vector<char*> as_argv(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Our own environment with the XDG folders replaced.
std::vector<std::string> child_env(const XdgHome& home) {
  std::vector<std::string> env;
  auto overrides = home.env();
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& o : overrides)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    // Without these two variables the child does not inherit the display of the session running
    // the tests. Names are compared whole, so an override of HOME leaves HOME_X alone.
    if (!replaced && name != "DISPLAY" && name != "WAYLAND_DISPLAY") env.push_back(kv);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

int spawn(const XdgHome& home, std::vector<std::string> args, int& in, int& out, int& err) {
  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps the parent's ends out of the child, since dup2 clears the flag only on 0,
  // 1 and 2. A child holding the write end of its own input would never see that input end.
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  auto env = child_env(home);
  auto argv = as_argv(args);
  auto envp = as_argv(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent still held a write end of the output pipes, reading them would never reach
  // end of file.
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  in = pin[1];
  out = pout[0];
  err = perr[0];
  return pid;
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

}  // namespace

HeadlessProcess::HeadlessProcess(const XdgHome& home, std::vector<std::string> extra_args, std::filesystem::path binary) {
  std::vector<std::string> args{(binary.empty() ? client_binary() : binary).string(), "--headless"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = spawn(home, args, in_, out_, err_);
  // Standard error is read only at the end; keep the child from blocking on a full pipe.
  fcntl(err_, F_SETPIPE_SZ, 1 << 20);
}

HeadlessProcess::~HeadlessProcess() {
  // A stored exit code means the child is already reaped and its pid may belong to another
  // process. Otherwise it is killed and waited for, so no zombie stays behind.
  if (!exit_code_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) close(fd);
}

void HeadlessProcess::send(const Json& request) { send_line(request.dump()); }

void HeadlessProcess::send_line(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::optional<std::string> HeadlessProcess::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Buffered lines are served even when the deadline has passed. One read may bring several
    // lines or part of one: from "a\nb" this returns a, and b stays until its newline arrives.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<Json> HeadlessProcess::wait_for(const std::function<bool(const Json&)>& match,
                                              std::chrono::milliseconds timeout) {
  // Each line is offered to one wait only: lines passed over stay in seen_ but later waits skip
  // them. Lines collected by finish lie beyond checked_ and are searched here first.
  for (; checked_ < seen_.size(); ++checked_)
    if (match(seen_[checked_])) return seen_[checked_++];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = read_line(deadline)) {
    auto j = Json::parse(*line, nullptr, false);
    if (j.is_discarded()) continue;
    seen_.push_back(j);
    if (match(j)) {
      checked_ = seen_.size();
      return j;
    }
  }
  checked_ = seen_.size();
  return std::nullopt;
}

std::optional<Json> HeadlessProcess::request(Json request, std::chrono::milliseconds timeout) {
  // An id supplied by the caller must be fresh, because the scan below would return the earlier
  // reply to a repeated one.
  if (!request.contains("id")) request["id"] = next_id_++;
  Json id = request["id"];
  send(request);
  // Replies may overtake lines already read; search everything seen so far first.
  for (const auto& l : seen_)
    if (l.contains("id") && l["id"] == id && l.contains("ok")) return l;
  return wait_for([&](const Json& l) { return l.contains("id") && l["id"] == id && l.contains("ok"); }, timeout);
}

int HeadlessProcess::finish(std::chrono::milliseconds timeout) {
  if (exit_code_) return *exit_code_;
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Keep reading so the child never blocks on a full pipe while it exits.
    while (auto line = read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
      auto j = Json::parse(*line, nullptr, false);
      if (!j.is_discarded()) seen_.push_back(j);
    }
    // WNOHANG lets reaping alternate with the short reads above, so neither a silent child nor a
    // talkative one holds up the other step.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exit_code_ = -1;
      return -1;
    }
  }
  // Death by a signal is reported as shells do it: SIGSEGV, 11, gives 139. That keeps it apart
  // from the -1 of a timeout.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_code_;
}

std::string HeadlessProcess::mapped_files() const {
  std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

std::string HeadlessProcess::stderr_text() {
  // Non-blocking mode makes drain stop at an empty pipe instead of waiting for a living child to
  // close it. Reading consumes the text, so a second call returns only what came later.
  fcntl(err_, F_SETFL, O_NONBLOCK);
  return drain(err_);
}

// Unlike the HeadlessProcess constructor, this adds no --headless; args must carry it. There is no
// time limit: it returns once the output pipes are closed and the child has ended.
RunResult run_client(const XdgHome& home, const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{client_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int in, out, err;
  pid_t pid = spawn(home, argv, in, out, err);
  if (!input.empty()) (void)!write(in, input.data(), input.size());
  close(in);
  fcntl(err, F_SETPIPE_SZ, 1 << 20);
  std::string o = drain(out);
  std::string e = drain(err);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out);
  close(err);
  return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), e, o};
}

}  // namespace zorvi::testing
