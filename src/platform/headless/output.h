#pragma once
// One JSON object per line on standard output, from any thread.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/json.h"

namespace zorvi::platform::headless {

class Output {
 public:
  explicit Output(std::FILE* out = stdout) : fd_(fileno(out)) {}
  void write(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '\n';
    write_all(text);
  }
  // A line already in its JSON form.
  void write_line(const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    write_all(line);
  }

 private:
  // A line of at most PIPE_BUF bytes goes out whole in one write(2), so writers of such lines
  // need not wait for each other; a longer one may be split by the kernel and holds the others
  // off until it is out.
  void write_all(const std::string& line) {
    if (line.size() <= PIPE_BUF) {
      std::shared_lock lock(mutex_);
      send(line);
    } else {
      std::unique_lock lock(mutex_);
      send(line);
    }
  }
  void send(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a reader that went away: the lines have nowhere to go
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::shared_mutex mutex_;
};

}  // namespace zorvi::platform::headless
