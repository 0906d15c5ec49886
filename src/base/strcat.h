#pragma once
// Text building without <format> (not in libstdc++ 12).
#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace zorvi::base {

namespace detail {
inline void append_one(std::string& out, std::string_view s) { out.append(s); }
inline void append_one(std::string& out, const char* s) { out.append(s ? s : "(null)"); }
inline void append_one(std::string& out, const std::string& s) { out.append(s); }
inline void append_one(std::string& out, char c) { out.push_back(c); }
inline void append_one(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append_one(std::string& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
template <class T>
  requires std::floating_point<T>
void append_one(std::string& out, T v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}
}  // namespace detail

// cat("a", 1, 'b', 2.5) == "a1b2.5"; floats use the shortest round-trip form.
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::append_one(out, args), ...);
  return out;
}

// Replaces each "{}" in `pattern` with the next argument, in order; surplus "{}" stay as they are.
template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  std::string pieces[sizeof...(Args) + 1] = {cat(args)...};
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
      out += pieces[next++];
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace zorvi::base
