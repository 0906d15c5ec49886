#pragma once
// Inside the URL parser: the host parser, and the byte classes it shares with the rest of the
// parser. Not for use outside base/url*.
#include <expected>
#include <string>
#include <string_view>

#include "base/url.h"

namespace zorvi::base::url_detail {

inline constexpr int kEof = -1;

inline bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// The C0 control percent-encode set; every byte above 0x7E is in it.
inline bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

template <class Set>
void encode_byte(std::string& out, unsigned char c, Set in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

template <class Set>
void encode_into(std::string& out, std::string_view bytes, Set in_set) {
  for (char ch : bytes) encode_byte(out, static_cast<unsigned char>(ch), in_set);
}

struct Host {
  Url::HostKind kind;
  std::string text;
};
using HostResult = std::expected<Host, std::string_view>;

// The host of a URL: "[...]" as IPv6; for a non-special scheme (`is_opaque`) an opaque host;
// otherwise a domain, made ASCII and lower case, or an IPv4 address when it ends in a number.
HostResult parse_host(std::string_view in, bool is_opaque);

}  // namespace zorvi::base::url_detail
