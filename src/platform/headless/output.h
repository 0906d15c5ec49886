#pragma once
// One JSON object per line on standard output, from any thread.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/burst.h"
#include "platform/json.h"

namespace zorvi::platform::headless {

class Output {
 public:
  explicit Output(std::FILE* out = stdout) : fd_(fileno(out)) {}
  ~Output() {
    if (held().owner == this) flush_held();
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(const OrderedJson& line) {
    std::string text = line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    if (hold(text)) return;
    text += '\n';
    write_now(text);
  }
  // A line already in its JSON form.
  void write_line(const std::string& text) {
    if (hold(text)) return;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    write_now(line);
  }

 private:
  // Lines a thread writes during a burst (a run of commands started together) wait in its own
  // buffer and go out at the burst's end, whole and in their order, at most PIPE_BUF bytes to a
  // write(2); a line written outside a burst, or too long to wait, sends the waiting ones first.
  struct Held {
    Output* owner = nullptr;
    std::string text;
  };
  static Held& held() {
    thread_local Held lines;
    return lines;
  }
  static void flush_this_thread() {
    if (Output* owner = held().owner) owner->flush_held();
  }

  bool hold(std::string_view text) {
    if (text.size() >= PIPE_BUF || !base::Burst::open()) return false;
    Held& h = held();
    if (h.owner == this && h.text.size() + text.size() + 1 > PIPE_BUF) flush_held();
    if (h.owner != this) {
      flush_this_thread();
      if (!base::Burst::at_end(&flush_this_thread)) return false;
      h.owner = this;
    }
    h.text.append(text).push_back('\n');
    return true;
  }

  void flush_held() {
    Held& h = held();
    h.owner = nullptr;
    if (h.text.empty()) return;
    write_all(h.text);
    h.text.clear();
  }

  void write_now(const std::string& line) {
    flush_this_thread();
    write_all(line);
  }

  // A write of at most PIPE_BUF bytes goes out whole in one write(2), so writers of such lines
  // need not wait for each other; a longer one may be split by the kernel and holds the others
  // off until it is out.
  void write_all(const std::string& text) {
    if (text.size() <= PIPE_BUF) {
      std::shared_lock lock(mutex_);
      send(text);
    } else {
      std::unique_lock lock(mutex_);
      send(text);
    }
  }
  void send(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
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
