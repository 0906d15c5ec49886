#pragma once
// Where the recorder's diagnostic lines go: standard error in the application, a list in tests.
#include <functional>
#include <string_view>

namespace zorvi::meetings {

// Receives one line without its line break.
using LineSink = std::function<void(std::string_view line)>;

// Writes the line and a line break to standard error in one call.
void write_stderr_line(std::string_view line);
LineSink stderr_lines();

}  // namespace zorvi::meetings
