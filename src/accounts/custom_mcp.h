#pragma once
// Signing a custom tool server (MCP) in: the start request to the service, the browser round
// trip ending on the loopback listener, and the outcome the front end branches on.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "accounts/connection_callback.h"
#include "accounts/connection_environment.h"
#include "base/co.h"
#include "base/json.h"
#include "platform/json.h"

namespace zorvi::accounts {

inline constexpr std::string_view kMcpNotStarted = "Couldn't start the sign-in. Try again.";
inline constexpr std::string_view kSignInBeforeServer = "You need to sign in before connecting a server.";
inline constexpr std::string_view kMcpReplyNotJson = "Couldn't start the sign-in \u2014 unexpected response from Zorvi.";
inline constexpr std::string_view kMcpReplyWithoutLink =
    "Couldn't start the sign-in \u2014 Zorvi didn't return a sign-in link.";
inline constexpr std::string_view kMcpLinkNotWebAddress =
    "Couldn't start the sign-in \u2014 the server's sign-in link isn't a web address.";
inline constexpr std::string_view kMcpBrowserNotOpened = "Couldn't open the browser.";
inline constexpr std::string_view kMcpDifferentRequest = "The sign-in finished for a different request. Try again.";
inline constexpr std::string_view kMcpNoConfirmation = "The sign-in didn't return a confirmation code. Try again.";

struct CustomMcpArgs {
  std::string api_base;
  std::optional<std::string> api_key;
  std::string start_path;
  platform::OrderedJson body;
  std::optional<std::string> attempt_id;
};

// The user's start path, or the one of a single agent (one path segment of ASCII letters,
// digits and "-", "_", ".", ":", not only dots).
bool is_allowed_mcp_start_path(std::string_view path);

// An object without the members the client sets itself, ready for the request.
std::expected<base::Json, std::string> check_mcp_start_body(const platform::OrderedJson& body);
base::Json add_redirect_fields(base::Json body, std::string_view redirect, std::string_view state);

struct McpSignedIn {
  std::string pending_id;
  std::string nonce;
  friend bool operator==(const McpSignedIn&, const McpSignedIn&) = default;
};
struct McpFailed {
  std::string error;
  std::optional<std::string> reference;
  friend bool operator==(const McpFailed&, const McpFailed&) = default;
};
struct McpStartFailed {
  std::uint16_t status = 0;
  base::OrderedJson body;  // null when the reply was not JSON
  friend bool operator==(const McpStartFailed&, const McpStartFailed&) = default;
};
using CustomMcpOAuthOutcome = std::variant<McpSignedIn, McpFailed, McpStartFailed>;

std::expected<CustomMcpOAuthOutcome, std::string> interpret_mcp_callback(const ConnectionCallback& callback,
                                                                         std::string_view pending_id);
base::OrderedJson to_json(const CustomMcpOAuthOutcome& outcome);

base::Awaitable<std::expected<CustomMcpOAuthOutcome, std::string>> connect_custom_mcp(ConnectionEnvironment env,
                                                                                      CustomMcpArgs args);

}  // namespace zorvi::accounts
