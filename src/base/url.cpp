#include "base/url.h"

#include <array>
#include <limits>

#include "base/strcat.h"
#include "base/url_encoding.h"
#include "base/utf8.h"

namespace zorvi::base {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

// Percent-encode sets of the standard, as byte predicates. Every byte above 0x7E is in all of
// them, so encoding the UTF-8 bytes one by one equals encoding each code point.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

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

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || equals_ci(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- Hosts

struct Host {
  Url::HostKind kind;
  std::string text;
};
using HostResult = std::expected<Host, std::string_view>;

std::expected<std::array<std::uint16_t, 8>, std::string_view> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  auto fail = std::unexpected(kUrlInvalidIpv6);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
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
      p -= static_cast<std::size_t>(length);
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
            return fail;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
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
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = a[i];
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
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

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
  encode_into(out, in, in_c0_control_set);
  return Host{out.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque, std::move(out)};
}

HostResult parse_host(std::string_view in, bool is_opaque) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(kUrlInvalidIpv6);
    auto address = parse_ipv6(in.substr(1, in.size() - 2));
    if (!address) return std::unexpected(address.error());
    return Host{Url::HostKind::Ipv6, serialize_ipv6(*address)};
  }
  if (is_opaque) return parse_opaque_host(in);
  if (in.empty()) return std::unexpected(kUrlEmptyHost);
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

}  // namespace

std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The basic URL parser, without state override (no setters here).
class UrlParser {
 public:
  static std::expected<Url, std::string> run(std::string_view raw, const Url* base);
};

std::expected<Url, std::string> UrlParser::run(std::string_view raw, const Url* base) {
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string(kUrlTooLong));

  // Bytes that are not UTF-8 become U+FFFD first, so the byte-wise machine below sees the same
  // code points the standard's would.
  std::string clean = utf8_lossy(raw);
  std::size_t first = 0, last = clean.size();
  while (first < last && static_cast<unsigned char>(clean[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(clean[last - 1]) <= 0x20) --last;
  std::string s;
  s.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    char c = clean[i];
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  }

  using Kind = Url::HostKind;
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(s.size());
  std::ptrdiff_t p = 0;
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  auto remaining_starts_with = [&](std::string_view x) {
    return p + 1 <= n && std::string_view(s).substr(static_cast<std::size_t>(p + 1)).starts_with(x);
  };
  auto rest_from_pointer = [&]() { return std::string_view(s).substr(static_cast<std::size_t>(std::min(p, n))); };
  auto special = [&] { return is_special_scheme(url.scheme_); };
  auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.segments_.size() == 1 && is_normalized_windows_drive_letter(url.segments_[0])) {
      return;
    }
    if (!url.segments_.empty()) url.segments_.pop_back();
  };
  auto set_host = [&](Host host) {
    url.host_kind_ = host.kind;
    url.host_ = std::move(host.text);
  };
  auto copy_authority = [&](const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_kind_ = from.host_kind_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  };

  for (;;) {
    const int c = p < n ? static_cast<unsigned char>(s[static_cast<std::size_t>(p)]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with("/")) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return fail(kUrlRelativeWithoutBase);
        if (base->opaque_path_ && c != '#') return fail(kUrlRelativeWithOpaqueBase);
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.opaque_path_text_ = base->opaque_path_text_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with("/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(*base);
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with("/")) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_byte(password_token_seen ? url.password_ : url.username_, static_cast<unsigned char>(ch),
                        in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail(kUrlEmptyHost);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(kUrlEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return fail(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return fail(kUrlEmptyHost);
          auto host = parse_host(buffer, !special());
          if (!host) return fail(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return fail(kUrlInvalidPort);
            }
            auto default_port = default_port_for_scheme(url.scheme_);
            if (default_port && *default_port == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(kUrlInvalidPort);
        }
        break;

      case State::File:
        url.scheme_ = "file";
        url.host_kind_ = Kind::Empty;
        url.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_kind_ = base->host_kind_;
          url.host_ = base->host_;
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path();
            } else {
              url.segments_.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_kind_ = base->host_kind_;
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(rest_from_pointer()) && !base->segments_.empty() &&
                is_normalized_windows_drive_letter(base->segments_[0])) {
              url.segments_.push_back(base->segments_[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind_ = Kind::Empty;
            url.host_.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(host.error());
            if (host->kind == Kind::Domain && host->text == "localhost") host = Host{Kind::Empty, ""};
            set_host(std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url.segments_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.segments_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme_ == "file" && url.segments_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.segments_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          encode_byte(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          encode_byte(url.opaque_path_text_, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          if (special()) {
            encode_into(*url.query_, buffer, in_special_query_set);
          } else {
            encode_into(*url.query_, buffer, in_query_set);
          }
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) encode_byte(*url.fragment_, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    if (p >= n) break;
    ++p;
  }
  return url;
}

std::expected<Url, std::string> Url::parse(std::string_view input) { return UrlParser::run(input, nullptr); }
std::expected<Url, std::string> Url::parse(std::string_view input, const Url& base) {
  return UrlParser::run(input, &base);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port_for_scheme(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const auto& segment : segments_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::href() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_) out += cat(':', *port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "web+demo:/.//x" from reading back with "x" as its host.
    out += "/.";
  }
  out += path();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = cat(scheme_, "://", host_);
    if (port_) out += cat(':', *port_);
    return out;
  }
  return "null";
}

}  // namespace zorvi::base
