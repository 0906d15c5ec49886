/*
 * Turns URL text into a Url and writes a Url back as text. The parse overloads enter
 * UrlParser::run, a state machine that walks a position over the cleaned input, gathers bytes in a
 * buffer and moves finished pieces into the Url; a relative reference takes what it lacks from the
 * base. Text components are stored already percent-encoded and a scheme's default port is dropped,
 * so href, path and origin only join the stored pieces and encode nothing. A failure ends the run
 * at once with a text, and the half-filled Url is discarded.
 */
#include "base/url.h"

#include <array>
#include <limits>

#include "base/strcat.h"
#include "base/url_encoding.h"
#include "base/url_host.h"
#include "base/utf8.h"

namespace zorvi::base {
namespace {

using namespace url_detail;

// Percent-encode sets of the standard, as byte predicates. Every byte above 0x7E is in all of
// them, so encoding the UTF-8 bytes one by one equals encoding each code point.
bool in_fragment_set(unsigned char c) {
  // "#" is not in this set, because only the first one ends the URL before it: "a#b#c" has the
  // fragment "b#c", with the second "#" kept as it is.
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Special schemes also encode the apostrophe, so "?it's" is stored as "it%27s" for http but stays
// "it's" for a scheme such as "foo".
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Only ASCII case is ignored. The size check comes first, so both strings can be indexed by the
// same i.
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
// Dots count in their percent-encoded spelling too. The path buffer is tested after encoding,
// which leaves "%" alone, so "%2E" arrives here just as it was written.
bool is_single_dot(std::string_view s) { return s == "." || equals_ci(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ci(s, ".%2e") || equals_ci(s, "%2e.") || equals_ci(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
// The form with ":" is the one kept in a parsed path; "C|" is rewritten to "C:" when it becomes
// the first segment of a file URL.
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
// The letter must stand alone as a segment: "C:/x" and "C:" match, while "C:x" does not, since its
// third character ends nothing.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Compares exactly, so the scheme must already be lower case, as the parser stores it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

}  // namespace

// Used in both directions: the parser drops a port equal to this one, and port_or_default puts it
// back. Changing a value here changes which URLs compare equal.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The basic URL parser, without state override (no setters here).
class UrlParser {
 public:
  // `base` may be null, which makes a relative reference fail. It is read only during the call;
  // whatever the result takes from it is copied.
  static std::expected<Url, std::string> run(std::string_view raw, const Url* base);
};

std::expected<Url, std::string> UrlParser::run(std::string_view raw, const Url* base) {
  // Measured on the raw input, before anything is copied; exactly 4294967295 bytes still pass.
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string(kUrlTooLong));

  // Bytes that are not UTF-8 become U+FFFD first, so the byte-wise machine below sees the same
  // code points the standard's would.
  std::string clean = utf8_lossy(raw);
  // Trims control bytes and blanks from both ends. `last` is one past the end and never drops
  // below `first`, so input made only of blanks becomes the empty reference, which is still valid
  // against a base that has no opaque path.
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
  // Signed, because a state hands its character on by stepping back, and at the first character
  // that gives -1 until the loop adds 1 again.
  std::ptrdiff_t p = 0;
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  // Looks at what follows the current character, not at the character itself. The guard keeps
  // substr from throwing when p is already at the end.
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
    // An int has room for kEof beside all byte values. The end of input is passed to the states
    // like a character, so they can finish their last piece there.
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
          // "file" is tested first because it is special too, and the branches below would send it
          // on to states that demand a host.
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
          // No scheme after all, as in "a/b", where the slash stops the scan. The text is read
          // again from its start as a relative reference: p becomes 0 when the loop adds 1.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return fail(kUrlRelativeWithoutBase);
        // An opaque path has no segments to resolve against, so with the base "mailto:a@b" only a
        // reference starting with "#" is accepted.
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
        // Must come before the test below, because special() reads url.scheme_.
        url.scheme_ = base->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(*base);
          url.segments_ = base->segments_;
          // At the end of input this copy stays, so an empty reference gives the base without its
          // fragment. Other relative paths clear the query again below and replace the last
          // segment: "c" against "/a/b?q" gives "/a/c".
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
          // The base's segments are not copied here: a reference with a leading slash replaces the
          // whole path.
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
        // Inside brackets a colon is part of an IPv6 address, so "[::1]:80" is split only at the
        // last one.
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
              // Checked after each digit, so the number never exceeds 655359 and cannot overflow,
              // however many digits follow. Leading zeros do no harm: "00080" is 80.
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
            // A reference that brings its own drive discards the base's path: "D:/x" reaches this
            // point only when written as "file:D:/x", since a bare "D:" reads as a scheme.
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
            // A closing ".." or "." names a directory, so an empty segment keeps the trailing
            // slash: "/a/b/.." becomes "/a/". When a slash follows, the next segment provides it.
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
          // Encodes far less than a normal path does: blanks and quotes stay as written.
          encode_byte(url.opaque_path_text_, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          if (special()) {
            // Dereferencing is valid because each state that switches to Query first sets query_
            // to the empty string; Fragment relies on the same rule.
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
    // Tested after the switch, so the end of input is processed too. A state that stepped back
    // there has p = n - 1 and gets one more round in its new state.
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

// Each segment brings its own leading slash: {"a", ""} gives "/a/", and no segments give an empty
// string.
std::string Url::path() const {
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const auto& segment : segments_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// The view points into this Url and must not outlive it or a change to it.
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
  // Tests presence, not length: "/a?" keeps its "?" and so differs from "/a" when URLs are
  // compared through href.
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
