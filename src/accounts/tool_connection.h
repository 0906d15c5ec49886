#pragma once
// Connecting an outside tool through the service's integration endpoints: the link request, the
// browser round trip ending on the loopback listener, and the failure report for an agent's
// connection that failed for a reason other than the user declining.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/connection_callback.h"
#include "accounts/connection_environment.h"
#include "accounts/session_error.h"
#include "base/co.h"
#include "base/http.h"
#include "base/json.h"

namespace zorvi::accounts {

inline constexpr std::string_view kUnknownAgent = "Couldn't identify the agent for this connection.";
inline constexpr std::string_view kSignInBeforeTool = "You need to sign in before connecting a tool.";
inline constexpr std::string_view kConnectionNotStarted = "Couldn't start the connection. Try again.";
inline constexpr std::string_view kLinkReplyNotJson = "Couldn't start the connection \u2014 unexpected response from Zorvi.";
inline constexpr std::string_view kLinkReplyWithoutAuthUrl =
    "Couldn't start the connection \u2014 Zorvi didn't return an auth URL.";
inline constexpr std::string_view kAuthUrlNotWebAddress =
    "Couldn't start the connection \u2014 the server's auth link isn't a web address.";
inline constexpr std::string_view kConnectCommand = "unifiedto_connect";
inline constexpr std::string_view kOrgIdDotSegment = "an organisation id cannot be \".\" or \"..\", encoded or not";
inline constexpr std::string_view kReportFailed = "[integrations] auth-failure report failed: ";
inline constexpr std::string_view kReportRejected = "[integrations] auth-failure report rejected: ";
inline constexpr std::chrono::seconds kReportLimit{10};
inline constexpr std::size_t kReportErrorCharacters = 300;

struct ToolConnectionArgs {
  std::string integration_type;
  std::optional<std::string> agent_id;
  std::string api_base;
  std::optional<std::string> org_id;
  bool user_scope = false;
  std::optional<std::string> attempt_id;
  std::optional<std::string> replaces_connection_id;
};

enum class ConnectionScope { Organisation, User, Agent };

struct ConnectionTarget {
  ConnectionScope scope = ConnectionScope::Agent;
  std::string path;                     // below the API base
  std::optional<std::string> agent_id;  // agent scope only
};

// The shell's invalid-argument answer for an "orgId" that would be a dot segment of the path,
// as it is or after any number of percent-decodings.
std::expected<void, std::string> check_org_id(const ToolConnectionArgs& args);

// An organisation's connection when "orgId" is given (even empty), else the user's when asked
// for, else the agent's, which needs an agent id.
std::expected<ConnectionTarget, std::string> connection_target(const ToolConnectionArgs& args);

// The link request's address: base, path, and the form-encoded query in its fixed order.
std::string link_request_url(const ToolConnectionArgs& args, const ConnectionTarget& target,
                             std::string_view redirect, std::string_view state);

struct LinkReply {
  std::string auth_url;
  std::optional<std::string> reconnect_intent_id;
};
std::expected<LinkReply, std::string> read_link_reply(const base::HttpResponse& response);

struct IntegrationConnectResult {
  std::string connection_id;
  std::string integration_type;
  std::optional<std::string> reconnect_intent_id;
  friend bool operator==(const IntegrationConnectResult&, const IntegrationConnectResult&) = default;
};
base::OrderedJson to_json(const IntegrationConnectResult& result);

struct AuthFailureReport {
  std::string api_base;
  std::string id_token;
  std::string integration_type;
  std::string error;
  std::optional<std::string> agent_id;
};
base::Json auth_failure_body(const AuthFailureReport& report);

using LineSink = std::function<void(std::string_view line)>;
LineSink stderr_line_sink();

// Tells the service once; the outcome only reaches the log.
base::Awaitable<void> report_integration_auth_failure(base::HttpClient client, AuthFailureReport report,
                                                      LineSink log);

base::Awaitable<std::expected<IntegrationConnectResult, std::string>> connect_tool(ConnectionEnvironment env,
                                                                                   ToolConnectionArgs args);

}  // namespace zorvi::accounts
