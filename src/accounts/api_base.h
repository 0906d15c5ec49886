#pragma once
// Addresses the connection flows take from outside. The front end names the API base the
// request goes to, and it carries the user's bearer token, so only the configured API hosts are
// taken; the service names the link the browser opens, which must be a web address.
#include <expected>
#include <string>
#include <string_view>

namespace zorvi::accounts {

inline constexpr std::string_view kUnknownApiBase = "This API address isn't one of Zorvi's servers.";

// The production or development API origin (ASCII case aside), optionally with one trailing
// "/"; builds with test hooks also take http or https on 127.0.0.1 with a port.
std::expected<void, std::string> check_api_base(std::string_view api_base);

// An absolute URL whose scheme (any letter case) is http or https.
bool validate_sign_in_link(std::string_view link);

}  // namespace zorvi::accounts
