#pragma once
// URLs parsed by the WHATWG URL Standard's basic URL parser, with a base for relative references.
// Subset: hosts must be ASCII after percent-decoding (a non-ASCII domain fails with
// "invalid international domain name" instead of going through IDNA); "xn--" labels are taken as
// written. IPv4 hosts in every form the standard reads (hex, octal, fewer than four parts) and
// IPv6 hosts are parsed and written canonically. Origins of "blob:" URLs are opaque here.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base {

// The parser's failure texts.
inline constexpr std::string_view kUrlEmptyHost = "empty host";
inline constexpr std::string_view kUrlInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kUrlInvalidPort = "invalid port number";
inline constexpr std::string_view kUrlInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kUrlInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kUrlInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kUrlRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kUrlRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view kUrlTooLong = "URLs more than 4 GB are not supported";

class Url {
 public:
  enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

  static std::expected<Url, std::string> parse(std::string_view input);
  static std::expected<Url, std::string> parse(std::string_view input, const Url& base);
  std::expected<Url, std::string> join(std::string_view reference) const { return parse(reference, *this); }

  std::string href() const;
  std::string_view scheme() const { return scheme_; }  // lower case, without ":"
  bool is_special() const;                             // http, https, ws, wss, ftp, file
  std::string_view username() const { return username_; }  // percent-encoded as in href
  std::string_view password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  std::string_view host() const { return host_; }  // as written in href: "[::1]" for IPv6; empty without
  std::optional<std::uint16_t> port() const { return port_; }  // nullopt when absent or the default
  std::optional<std::uint16_t> port_or_default() const;

  bool has_opaque_path() const { return opaque_path_; }  // "mailto:a@b", "zorvi:x"
  std::string path() const;                               // "/a/b", or the opaque path
  const std::vector<std::string>& path_segments() const { return segments_; }  // empty for an opaque path
  std::optional<std::string_view> query() const;     // without "?"; "" for a bare "?"
  std::optional<std::string_view> fragment() const;  // without "#"

  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other scheme.
  std::string origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Default port of a special scheme ("http" 80); nullopt for others and for "file".
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

}  // namespace zorvi::base
