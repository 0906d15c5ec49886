/*
 * Turns the host text of a URL into a kind and a normalized spelling, or an error. parse_host
 * picks the route: brackets lead to the IPv6 parser and serializer, an opaque host is only checked
 * and escaped, and the rest is percent-decoded, lower-cased and checked as a domain. Only after
 * that is the last label examined, and a numeric one commits the host to IPv4, where a parse
 * failure is an error and not a return to the domain route.
 */
#include "base/url_host.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/strcat.h"
#include "base/url_encoding.h"
#include "base/utf8.h"

namespace zorvi::base::url_detail {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// "%" is refused here but not in opaque hosts: a domain has already been decoded, so one that
// remains is literal.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Fills the eight pieces from left to right. `piece` is the next index to write and `compress` is
// the index just after the "::", or -1 while none has been seen.
std::expected<std::array<std::uint16_t, 8>, std::string_view> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reads past the end give kEof, so lookahead needs no bounds check. The unsigned cast keeps byte
  // 0xFF from turning into -1, which is kEof.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  auto fail = std::unexpected(kUrlInvalidIpv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // Guards the array: eight pieces are already stored and text remains.
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      // Stepping `piece` makes "::" stand for at least one zero piece.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      int c = at(p);
      value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (to_lower(c) - 'a' + 10));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex belong to a decimal IPv4 tail, so go back and read them again.
      p -= static_cast<std::size_t>(length);
      // The tail fills two pieces, so it can start at index 6 at the latest.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_digit(at(p))) return fail;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number that began with 0 may not have another digit: "0" passes, "01" fails.
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal numbers share one piece: 1 then 2 gives 1 * 0x100 + 2 = 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon may not end the address. In "1::" the second colon is still there, and the
      // next pass takes it as the compression.
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Pieces written after the "::" move to the end, last one first, and zeros take their place.
    // For "::1", compress is 1 and piece is 2, so one swap carries address[1] to address[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs, and `best` starting at 1 leaves a lone zero
    // uncompressed.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After index 0 the previous piece has already written one colon, so one more completes the
      // "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = a[i];
    // do-while, so that a zero piece still writes "0".
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// An IPv4 part in decimal, octal ("0" prefix) or hex ("0x"); values past 2^32 saturate, which
// fails the range checks all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(to_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // The cap keeps the next multiplication within 64 bits for any number of digits, and it still
    // exceeds the largest limit parse_ipv4 uses, 2^32.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// The result has at least one part, even for empty input, so callers may use back() unchecked.
std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits alone are enough, even if they don't parse: "09" is bad octal, yet it counts as a
  // number here, so parse_ipv4 rejects the host.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(kUrlInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(kUrlInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(kUrlInvalidIpv4);
  }
  // The last number fills all the bytes the others leave. "1.258" has two numbers, so the limit is
  // 2^24, and 258 spreads over the low three bytes: 1.0.1.2.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(kUrlInvalidIpv4);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string text =
      cat((ipv4 >> 24) & 255, '.', (ipv4 >> 16) & 255, '.', (ipv4 >> 8) & 255, '.', ipv4 & 255);
  return Host{Url::HostKind::Ipv4, std::move(text)};
}

HostResult parse_opaque_host(std::string_view in) {
  for (char c : in) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::unexpected(kUrlInvalidDomainCharacter);
  }
  std::string out;
  // "%" is not in this set, so escapes already in the text pass through unchanged; nothing is
  // decoded or lower-cased.
  encode_into(out, in, in_c0_control_set);
  return Host{out.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque, std::move(out)};
}

}  // namespace

HostResult parse_host(std::string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(kUrlInvalidIpv6);
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(address.error());
    return Host{Url::HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) return parse_opaque_host(in);
  if (in.empty()) return std::unexpected(kUrlEmptyHost);
  // Decoding comes before the checks, so "%2F" is refused like a plain "/". Invalid UTF-8 becomes
  // U+FFFD, which the non-ASCII test below rejects.
  std::string domain = utf8_lossy(percent_decode(in));
  // Domain to ASCII, ASCII only: without IDNA tables a non-ASCII name cannot be mapped safely.
  std::string ascii;
  ascii.reserve(domain.size());
  for (char ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::unexpected(kUrlInvalidIdn);
    ascii.push_back(to_lower(c));
  }
  if (ascii.empty()) return std::unexpected(kUrlEmptyHost);
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(kUrlInvalidDomainCharacter);
    }
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return Host{Url::HostKind::Domain, std::move(ascii)};
}

}  // namespace zorvi::base::url_detail
