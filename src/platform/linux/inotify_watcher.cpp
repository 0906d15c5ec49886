#include "platform/linux/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

namespace zorvi::platform::linux_os {

namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

std::string join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Everything the reader coroutine and the owning watcher share; the coroutine keeps it alive
// until the descriptor is closed on its strand.
struct Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::io_context& io, int fd, WatcherHandler h)
      : strand(asio::make_strand(io)), descriptor(strand, fd), handler(std::move(h)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::posix::stream_descriptor descriptor;

  std::mutex handler_mutex;
  WatcherHandler handler;  // empty once the watcher is destroyed

  std::mutex dirs_mutex;
  std::map<int, std::string> dirs;  // watch descriptor -> folder path
  int root_wd = -1;
  bool recursive = false;
  bool reading = false;

  void deliver(WatcherMessage message) {
    std::lock_guard lock(handler_mutex);
    if (handler) handler(std::move(message));
  }

  int add(const std::string& path) {
    // A link at the path is never followed: only the folder itself is watched.
    int wd = ::inotify_add_watch(descriptor.native_handle(), path.c_str(), kEvents | IN_DONT_FOLLOW);
    if (wd < 0) return -errno;
    std::lock_guard lock(dirs_mutex);
    dirs[wd] = path;
    return wd;
  }

  // Watches every folder below `top` (links never followed); entries found there are passed to
  // `found` so that a folder that appeared with content reports that content. The folders are
  // listed through descriptors opened from their parents, so a folder swapped for a link is
  // neither watched (IN_DONT_FOLLOW with IN_ONLYDIR) nor listed.
  bool add_below(const std::string& top, std::vector<std::string>* found) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    bool complete = true;
    add_inside(fd, top, found, complete);
    return complete;
  }

  // Takes `fd`, the open folder at `dir`.
  void add_inside(int fd, const std::string& dir, std::vector<std::string>* found, bool& complete) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      complete = false;
      return;
    }
    std::vector<std::string> folders;
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (found) found->push_back(join(dir, name));
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      folders.emplace_back(name);
    }
    for (const auto& name : folders) {
      std::string child = join(dir, name);
      int child_fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0 || add(child) < 0) {
        if (child_fd >= 0) ::close(child_fd);
        complete = false;
        continue;
      }
      add_inside(child_fd, child, found, complete);
    }
    ::closedir(d);
  }

  // A folder moved away takes its watches along; what happens to it there is not ours to report.
  void forget_below(const std::string& top) {
    std::lock_guard lock(dirs_mutex);
    for (auto it = dirs.begin(); it != dirs.end();) {
      const std::string& p = it->second;
      if (it->first != root_wd && (p == top || (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/'))) {
        ::inotify_rm_watch(descriptor.native_handle(), it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      deliver(ChangeNotification{ChangeCategory::Other, {}, true});
      return;
    }
    std::string dir;
    {
      std::lock_guard lock(dirs_mutex);
      auto it = dirs.find(ev.wd);
      if (it == dirs.end()) return;
      dir = it->second;
      if (ev.mask & IN_IGNORED) dirs.erase(it);
    }
    if (ev.mask & IN_IGNORED) {
      // The watched folder itself went away: nothing more will be reported from it.
      if (ev.wd == root_wd) deliver(WatcherError{});
      return;
    }
    std::string_view name(ev.len ? ev.name : "");
    name = name.substr(0, name.find('\0'));
    std::string path = join(dir, name);
    bool self = name.empty();
    if (self && ev.wd != root_wd && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) return;  // its parent reports it

    ChangeCategory category = ChangeCategory::Other;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) category = ChangeCategory::Create;
    else if (ev.mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF)) category = ChangeCategory::Remove;
    else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) category = ChangeCategory::Modify;

    ChangeNotification note{category, {path}, false};
    if (recursive && (ev.mask & IN_ISDIR) && (ev.mask & IN_MOVED_FROM)) forget_below(path);
    if (recursive && (ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      if (add(path) < 0 || !add_below(path, &note.paths)) note.rescan = true;
    }
    deliver(std::move(note));
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    alignas(struct inotify_event) char buffer[16384];
    while (true) {
      std::size_t n = 0;
      try {
        n = co_await descriptor.async_read_some(asio::buffer(buffer), asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted || e.code() == asio::error::bad_descriptor) co_return;
        deliver(WatcherError{});
        co_return;
      }
      std::size_t at = 0;
      while (at + sizeof(struct inotify_event) <= n) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + at);
        handle(*ev);
        at += sizeof(struct inotify_event) + ev->len;
      }
    }
  }
};

class InotifyWatcher final : public FileWatcher {
 public:
  explicit InotifyWatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ~InotifyWatcher() override {
    WatcherHandler released;
    {
      std::lock_guard lock(shared_->handler_mutex);
      released.swap(shared_->handler);
    }
    released = nullptr;
    // The descriptor belongs to the reader's strand; closing it there ends the pending read.
    asio::post(shared_->strand, [shared = shared_] {
      boost::system::error_code ignored;
      shared->descriptor.close(ignored);
    });
  }

  std::expected<void, int> watch(const std::string& directory, bool recursive) override {
    int wd = shared_->add(directory);
    if (wd < 0) return std::unexpected(-wd);
    shared_->root_wd = wd;
    shared_->recursive = recursive;
    // Folders that cannot be watched lose their changes; the handler hears of it.
    if (recursive && !shared_->add_below(directory, nullptr)) shared_->deliver(WatcherError{});
    if (!shared_->reading) {
      shared_->reading = true;
      asio::co_spawn(shared_->strand, shared_->read_loop(), asio::detached);
    }
    return {};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class InotifyWatchService final : public FileWatchService {
 public:
  explicit InotifyWatchService(asio::io_context& io) : io_(io) {}

  std::expected<std::unique_ptr<FileWatcher>, int> create(WatcherHandler handler) override {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    auto shared = std::make_shared<Shared>(io_, fd, std::move(handler));
    return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(std::move(shared)));
  }

 private:
  asio::io_context& io_;
};

}  // namespace

std::shared_ptr<FileWatchService> make_inotify_watch_service(asio::io_context& io) {
  return std::make_shared<InotifyWatchService>(io);
}

}  // namespace zorvi::platform::linux_os
