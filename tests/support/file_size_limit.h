#pragma once
// While it lives, every write that would take a file past `bytes` fails with EFBIG: a real failed
// write, for tests of what a writer leaves behind.
#include <sys/resource.h>

#include <csignal>

namespace zorvi::testsupport {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The write is to fail, not the process to be killed.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace zorvi::testsupport
