#pragma once
// One JSON object per line on standard output, from any thread.
#include <cstdio>
#include <mutex>

#include "platform/json.h"

namespace zorvi::platform::headless {

class Output {
 public:
  explicit Output(std::FILE* out = stdout) : out_(out) {}
  void write(const OrderedJson& line) {
    write_line(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  }
  // A line already in its JSON form.
  void write_line(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace zorvi::platform::headless
