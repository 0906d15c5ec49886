#pragma once
// Waits for a condition on a folder's contents, woken by the folder's own changes (inotify), so a
// test sees the change however slowly the machine runs. The bound only keeps a broken test from
// hanging the suite.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace zorvi::testsupport {

inline bool wait_for_folder(const std::filesystem::path& folder, const std::function<bool()>& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return done();
  // Watched before the first look, so a change between the two still wakes the wait.
  bool watched = ::inotify_add_watch(fd, folder.c_str(),
                                     IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                         IN_DELETE | IN_ATTRIB) >= 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool reached = false;
  while (watched && !(reached = done())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    alignas(inotify_event) char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  ::close(fd);
  return reached || done();
}

}  // namespace zorvi::testsupport
