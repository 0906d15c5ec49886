/*
 * Splits the text address of an error-tracking project into its parts and builds from them what a
 * request needs. parse_dsn cuts the text from left to right, checks the parts as it goes and
 * returns either a complete Dsn or an error message. The member functions only join the stored
 * parts without checking them again, so a Dsn filled in by hand has to keep the same rules.
 */
#include "diagnostics/dsn.h"

#include <algorithm>

#include "base/strcat.h"

namespace zorvi::diag {
namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops the port before comparing: "localhost:8080" gives "localhost" and "[::1]:8080" gives
// "[::1]". With '[' but no ']', npos + 1 wraps to 0 and the empty name matches nothing.
bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    name = name.substr(0, name.find(']') + 1);
  } else if (auto colon = name.rfind(':'); colon != name.npos) {
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

std::string Dsn::envelope_url() const {
  return base::cat(scheme, "://", host, path_prefix, "/api/", project_id, "/envelope/");
}

std::string Dsn::auth_header(std::string_view client_name) const {
  return base::cat("Sentry sentry_version=7, sentry_client=", client_name, ", sentry_key=", public_key);
}

std::string Dsn::text() const { return base::cat(scheme, "://", public_key, "@", host, path_prefix, "/", project_id); }

std::expected<Dsn, std::string> parse_dsn(std::string_view text) {
  Dsn dsn;
  auto scheme_end = text.find("://");
  if (scheme_end == text.npos) return std::unexpected("the DSN is not a URL");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);

  auto at = rest.find('@');
  auto slash = rest.find('/');
  // An '@' after the first slash belongs to the path, so it does not end a key.
  if (at == rest.npos || (slash != rest.npos && slash < at)) return std::unexpected("the DSN has no public key");
  std::string_view key = rest.substr(0, at);
  if (auto colon = key.find(':'); colon != key.npos) key = key.substr(0, colon);  // an old secret part
  if (key.empty() || !std::all_of(key.begin(), key.end(), is_ascii_alnum)) {
    return std::unexpected("the DSN's public key is not letters and digits");
  }
  dsn.public_key = std::string(key);
  rest = rest.substr(at + 1);

  slash = rest.find('/');
  if (slash == rest.npos) return std::unexpected("the DSN has no project");
  std::string_view host = rest.substr(0, slash);
  if (!valid_host(host)) return std::unexpected("the DSN's host is not valid");
  dsn.host = std::string(host);

  if (dsn.scheme != "https" && !(dsn.scheme == "http" && is_loopback_host(host))) {
    return std::unexpected("the DSN does not use https");
  }

  // The project is the last path segment and what precedes it is the prefix: "/errors/42/" is
  // trimmed to "/errors/42", then gives project "42" and prefix "/errors". "/42" leaves the prefix
  // empty, and a bare "/" fails as an empty project.
  std::string_view path = rest.substr(slash);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto last = path.rfind('/');
  std::string_view project = path.substr(last + 1);
  if (project.empty() || !std::all_of(project.begin(), project.end(), is_digit)) {
    return std::unexpected("the DSN's project is not a number");
  }
  dsn.project_id = std::string(project);
  dsn.path_prefix = std::string(path.substr(0, last));
  if (dsn.path_prefix.find_first_of("?#") != std::string::npos) return std::unexpected("the DSN's path is not valid");
  return dsn;
}

}  // namespace zorvi::diag
