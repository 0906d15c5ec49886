#pragma once
// Lists the kernel gives as NUL-terminated entries (a process's arguments and environment).
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base {

// Each entry without its NUL; a last entry without one counts too.
inline std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    out.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace zorvi::base
