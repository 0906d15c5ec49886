#pragma once
// The address of the error-tracking project: "https://<public key>@<host>/<project>".
#include <expected>
#include <string>
#include <string_view>

namespace zorvi::diag {

struct Dsn {
  std::string scheme;       // "https"; "http" only for a loopback host
  std::string public_key;
  std::string host;         // with ":port" when the DSN names one
  std::string path_prefix;  // "" or "/prefix", before the project
  std::string project_id;   // digits

  std::string envelope_url() const;
  // The value of the authentication header the ingestion service reads.
  std::string auth_header(std::string_view client_name) const;
  std::string text() const;
};

std::expected<Dsn, std::string> parse_dsn(std::string_view text);

}  // namespace zorvi::diag
