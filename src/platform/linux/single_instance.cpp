/*
 * Makes one process per user the listening instance and turns later launches into clients that
 * pass it their arguments. acquire() checks the folder, takes a file lock and tries to connect: an
 * answer leads to a handover, a refused or absent socket to binding a new one and starting a
 * Listener thread. That thread serves one connection at a time: it reads a length-prefixed
 * message, gives it to the handler and answers with one byte. The lock is held until acquire()
 * returns, so probing and binding are one step to other launches. Destroying the Listener wakes
 * and joins the thread, then removes the socket file.
 */
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "base/signal_stack.h"
#include "base/strcat.h"

namespace zorvi::platform {

namespace {

// A connection that sends nothing must not hold up later launches for long.
constexpr int kReadTimeoutMs = 2000;

std::string errno_text(int err) { return std::strerror(err); }

// Owns one descriptor, with -1 for none. Moving leaves -1 behind and copying is ruled out, so a
// descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

std::uint32_t get_u32(const char* p) {
  // Goes through unsigned char because a plain char may be signed: 0xff would widen to 0xffffffff
  // and overwrite the higher bytes in the OR.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

using Clock = std::chrono::steady_clock;

// One deadline for a whole exchange: a peer that trickles a byte at a time cannot stretch it.
Clock::time_point deadline_after(int timeout_ms) { return Clock::now() + std::chrono::milliseconds(timeout_ms); }

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    // Recomputed on each round, so a poll interrupted by a signal resumes with the time that is
    // left. Less than a whole millisecond counts as passed.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int n = ::poll(&p, 1, static_cast<int>(left));
    // Also true when poll reports only an error or hangup; the recv or send that follows then
    // returns the failure.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before `size` bytes arrived, so a partial message counts as a
    // failure.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The kernel fills in the credentials, so the peer cannot choose the uid compared here. A failed
// query counts as a stranger.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// The folder must be ours alone: a directory (not a link to one), owned by us, no access for
// group or others. Anything else could let another user plant or watch the socket.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder) {
  // An existing folder is the normal case for a later launch; it still has to pass the checks
  // below. Only the last path component is created.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::cat("cannot create the instance folder ", folder.string(), ": ", errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return std::unexpected(base::cat("cannot inspect the instance folder ", folder.string(), ": ", errno_text(errno)));
  }
  // Mode 0700 & 077 gives 0 and passes; 0750 & 077 gives 050 and is refused. A link fails S_ISDIR
  // because lstat does not follow it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(base::cat("the instance folder ", folder.string(), " is not private to this user"));
  }
  return {};
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // `>=` keeps one byte for the terminating NUL that the memcpy below copies along.
  if (text.size() >= sizeof addr.sun_path) {
    return std::unexpected(base::cat("the instance socket path is too long: ", text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The identifier becomes a folder name and the stem of two file names, so it must be a single path
// component. A NUL would cut the path short in the system calls.
bool valid_identifier(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

}  // namespace

// One argument "a" with cwd "/" gives a body of 4 + (4+1) + (4+1) = 14 bytes, sent as 18 with the
// prefix.
std::string encode_instance_message(const InstanceMessage& message) {
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(message.args.size()));
  for (const auto& arg : message.args) {
    put_u32(body, static_cast<std::uint32_t>(arg.size()));
    body += arg;
  }
  put_u32(body, static_cast<std::uint32_t>(message.cwd.size()));
  body += message.cwd;
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::optional<InstanceMessage> decode_instance_message(std::string_view body) {
  std::size_t pos = 0;
  auto take_u32 = [&]() -> std::optional<std::uint32_t> {
    // `pos` never passes body.size(), so the subtraction cannot wrap; comparing what is left also
    // avoids overflow in `pos + len`.
    if (body.size() - pos < 4) return std::nullopt;
    std::uint32_t v = get_u32(body.data() + pos);
    pos += 4;
    return v;
  };
  auto take_text = [&]() -> std::optional<std::string> {
    auto len = take_u32();
    if (!len || body.size() - pos < *len) return std::nullopt;
    std::string text(body.substr(pos, *len));
    pos += *len;
    return text;
  };
  auto count = take_u32();
  if (!count) return std::nullopt;
  InstanceMessage message;
  // The count is not used to reserve memory: a huge count in a short body fails at the first
  // argument that is not there.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = take_text();
    if (!arg) return std::nullopt;
    message.args.push_back(std::move(*arg));
  }
  auto cwd = take_text();
  // Bytes left over after the working folder make the whole message invalid.
  if (!cwd || pos != body.size()) return std::nullopt;
  message.cwd = std::move(*cwd);
  return message;
}

// Lives on the heap because its thread keeps a raw pointer to it; moving a SingleInstance moves
// only the owning pointer.
struct SingleInstance::Listener {
  Fd socket;
  Fd stop;  // eventfd
  dev_t dev = 0;
  ino_t ino = 0;
  std::filesystem::path path;
  Handler handler;
  Poster post;
  std::thread thread;

  void serve() {
    base::ensure_signal_stack();
    for (;;) {
      pollfd fds[2] = {{socket.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so a stop request wins over connections still waiting.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      take(conn.get());
    }
  }

  // Every early return closes the connection without an acknowledgement, which the launching
  // process reports as arguments not taken.
  void take(int fd) {
    if (!peer_is_us(fd)) return;
    auto deadline = deadline_after(kReadTimeoutMs);
    char head[4];
    if (!read_exact(fd, head, sizeof head, deadline)) return;
    std::uint32_t size = get_u32(head);
    // Checked before the body is allocated, so a false length cannot claim more than 1 MiB.
    if (size > kMaxInstanceMessage) return;
    std::string body(size, '\0');
    if (!read_exact(fd, body.data(), body.size(), deadline)) return;
    auto message = decode_instance_message(body);
    if (!message) return;
    if (post) {
      // The posted work holds copies of the handler and message pointer, not `this`, so it may run
      // after the Listener is gone. The handler moves the message out, so the work must run only
      // once.
      auto shared = std::make_shared<InstanceMessage>(std::move(*message));
      Handler h = handler;
      if (!post([h, shared] {
            if (h) h(std::move(*shared));
          })) {
        return;  // no ack: the other process learns that nobody took its arguments
      }
    } else if (handler) {
      handler(std::move(*message));
    }
    // With a poster this confirms that the work was accepted, not that the handler has run.
    // Without one the handler has already returned, and its running time counts against the
    // sender's handover deadline, hence a fresh deadline here.
    write_all(fd, std::string_view(&kInstanceAck, 1), deadline_after(kReadTimeoutMs));
  }

  ~Listener() {
    // Not joinable when acquire() failed before the thread started; only the socket file may then
    // need removing.
    if (thread.joinable()) {
      std::uint64_t one = 1;
      ssize_t ignored = ::write(stop.get(), &one, sizeof one);
      (void)ignored;
      // Must come before the members are destroyed, since the thread uses them. It waits for an
      // exchange in progress, so the object must not be destroyed from a handler running on the
      // listener thread.
      thread.join();
    }
    // Remove the socket only when it is still the one we bound; a later primary may own the name.
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
  }
};

// For "demo" and uid 1000, XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/demo; an unset,
// relative or missing folder gives /tmp/demo-1000. The uid keeps users apart in the shared /tmp.
std::filesystem::path SingleInstance::default_folder(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return std::filesystem::path(runtime) / identifier;
  }
  return std::filesystem::path("/tmp") / base::cat(identifier, "-", static_cast<unsigned long>(::geteuid()));
}

std::expected<SingleInstance, InstanceError> SingleInstance::acquire(const Options& options,
                                                                     const InstanceMessage& ours, Handler on_message,
                                                                     Poster post) {
  auto running = [](std::string message) { return std::unexpected(InstanceError{std::move(message), true}); };
  if (!valid_identifier(options.identifier)) {
    return std::unexpected(base::cat("invalid instance identifier: ", options.identifier));
  }
  std::filesystem::path folder = options.folder.empty() ? default_folder(options.identifier) : options.folder;
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  std::filesystem::path path = folder / (options.identifier + ".sock");
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());

  // Two launches at the same moment must not both find no listener and both bind.
  std::filesystem::path lock_path = folder / (options.identifier + ".lock");
  // O_CLOEXEC keeps started programs from inheriting the descriptor and holding the lock. The file
  // is left in place: were it removed, two launches could lock different files under the same
  // name.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(base::cat("cannot open ", lock_path.string(), ": ", errno_text(errno)));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(base::cat("cannot lock ", lock_path.string(), ": ", errno_text(errno)));
  }

  {
    Fd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) return std::unexpected(base::cat("cannot create a socket: ", errno_text(errno)));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!peer_is_us(client.get())) return running("the running instance belongs to another user");
      std::string message = encode_instance_message(ours);
      // The limit applies to the body alone, as in Listener::take, so the 4-byte prefix is taken
      // off.
      if (message.size() - 4 > kMaxInstanceMessage) {
        return running(base::cat("the arguments are too long to hand to the running instance (",
                                 message.size() - 4, " bytes, at most ", kMaxInstanceMessage, ")"));
      }
      auto deadline = deadline_after(options.handover_timeout_ms);
      char ack = 0;
      if (!write_all(client.get(), message, deadline) || !read_exact(client.get(), &ack, 1, deadline) ||
          ack != kInstanceAck) {
        return running("the running instance did not take the arguments");
      }
      return SingleInstance(nullptr, path);
    }
    int err = errno;
    // No listener behind the name (or no name yet): it is ours to take.
    if (err != ECONNREFUSED && err != ENOENT) {
      return std::unexpected(base::cat("cannot reach the running instance: ", errno_text(err)));
    }
  }

  auto listener = std::make_unique<Listener>();
  listener->socket = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener->socket) return std::unexpected(base::cat("cannot create a socket: ", errno_text(errno)));
  ::unlink(path.c_str());
  // bind() refuses a name that exists, even one left by an ended process, hence the unlink before
  // it. The lock and the failed connect above show that no live listener loses its name.
  if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(base::cat("cannot bind ", path.string(), ": ", errno_text(errno)));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    listener->dev = st.st_dev;
    listener->ino = st.st_ino;
  }
  // Set only after bind() succeeded: from here on, any failing return lets ~Listener remove the
  // socket file, while a failed bind leaves the name alone.
  listener->path = path;
  if (::listen(listener->socket.get(), 16) != 0) {
    return std::unexpected(base::cat("cannot listen on ", path.string(), ": ", errno_text(errno)));
  }
  listener->stop = Fd(::eventfd(0, EFD_CLOEXEC));
  if (!listener->stop) return std::unexpected(base::cat("cannot create an eventfd: ", errno_text(errno)));
  // The thread reads these members without a lock, so they must all be in place before it starts
  // and stay unchanged afterwards.
  listener->handler = std::move(on_message);
  listener->post = std::move(post);
  try {
    listener->thread = std::thread([raw = listener.get()] { raw->serve(); });
  } catch (const std::system_error& e) {
    return std::unexpected(base::cat("cannot start the instance listener: ", e.what()));
  }
  return SingleInstance(std::move(listener), path);
}

SingleInstance::SingleInstance(std::unique_ptr<Listener> listener, std::filesystem::path socket)
    : listener_(std::move(listener)), socket_(std::move(socket)) {}
// Defaulted here, where Listener is a complete type, because unique_ptr needs that to delete it.
// Assigning over a primary stops its listener.
SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

bool SingleInstance::primary() const { return listener_ != nullptr; }
std::filesystem::path SingleInstance::socket_path() const { return socket_; }

}  // namespace zorvi::platform
