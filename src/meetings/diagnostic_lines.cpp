#include "meetings/diagnostic_lines.h"

#include <unistd.h>

#include <string>

namespace zorvi::meetings {

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write, so lines of different threads never interleave.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

LineSink stderr_lines() { return [](std::string_view line) { write_stderr_line(line); }; }

}  // namespace zorvi::meetings
