/*
 * Runs the browser sign-in of a custom tool server from argument checks to outcome.
 * connect_custom_mcp first validates the path, body and API base, then binds the listener and
 * draws a state, since the start request must carry both the redirect address and that state. The
 * service replies with a link and a pending id; the link goes to the browser, and the id is kept
 * to match against the callback. interpret_mcp_callback makes the outcome, and to_json gives it
 * the shape the front end reads. Errors are sentences, while refusals by the service are outcome
 * values.
 */
#include "accounts/custom_mcp.h"

#include <boost/asio/this_coro.hpp>

#include "accounts/api_base.h"
#include "accounts/connection_errors.h"
#include "accounts/connection_listener.h"
#include "accounts/loopback_redirect.h"
#include "accounts/session_error.h"
#include "accounts/session_freshness.h"
#include "base/http.h"

namespace zorvi::accounts {

namespace {
constexpr std::string_view kUserStartPath = "/developer/mcp-connections/user/oauth/start";
constexpr std::string_view kAgentStartPrefix = "/developer/mcp-connections/agents/";
constexpr std::string_view kAgentStartSuffix = "/oauth/start";
// As for the link request of a tool connection: bounded so a silent server cannot hold the attempt.
constexpr std::chrono::seconds kStartRequestLimit{60};

// Slash, percent, question mark and hash are absent, so an accepted id stays within one path
// segment.
bool is_agent_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

bool is_reference(std::string_view ref) {
  // The length is the 5 characters of "mcpx_" plus 12 lowercase hexadecimal digits.
  if (ref.size() != 17 || !ref.starts_with("mcpx_")) return false;
  for (char c : ref.substr(5))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

// Either the exact user path, or prefix, id and suffix. For
// "/developer/mcp-connections/agents/a1/oauth/start" the two removals leave "a1". The prefix goes
// first so that the two cannot share a slash: "/developer/mcp-connections/agents/oauth/start"
// leaves "oauth/start", which lacks the suffix and is refused.
bool is_allowed_mcp_start_path(std::string_view path) {
  if (path == kUserStartPath) return true;
  if (!path.starts_with(kAgentStartPrefix)) return false;
  path.remove_prefix(kAgentStartPrefix.size());
  if (!path.ends_with(kAgentStartSuffix)) return false;
  path.remove_suffix(kAgentStartSuffix.size());
  // An id of "." or ".." would be read as a relative path segment in the URL, so ids made only of
  // dots are refused.
  if (path.empty() || path.find_first_not_of('.') == std::string_view::npos) return false;
  for (char c : path)
    if (!is_agent_id_character(c)) return false;
  return true;
}

// Refusing a body that already has one of the three members means add_redirect_fields never
// overwrites a caller's value.
std::expected<base::Json, std::string> check_mcp_start_body(const platform::OrderedJson& body) {
  if (!body.is_object() || body.contains("successRedirect") || body.contains("failureRedirect") ||
      body.contains("state"))
    return std::unexpected(std::string(kMcpNotStarted));
  // Request bodies go out with their members sorted.
  return base::Json::parse(body.dump());
}

// Both redirects are the same address; success and failure are told apart by the query that comes
// back.
base::Json add_redirect_fields(base::Json body, std::string_view redirect, std::string_view state) {
  body["successRedirect"] = std::string(redirect);
  body["failureRedirect"] = std::string(redirect);
  body["state"] = std::string(state);
  return body;
}

std::expected<CustomMcpOAuthOutcome, std::string> interpret_mcp_callback(const ConnectionCallback& callback,
                                                                         std::string_view pending_id) {
  if (const auto* failed = std::get_if<ConnectionFailed>(&callback)) {
    McpFailed outcome{sanitise_error_code(failed->error), std::nullopt};
    // A reference of the wrong form is left out, and the failure is still reported.
    if (failed->ref && is_reference(*failed->ref)) outcome.reference = failed->ref;
    return outcome;
  }
  const auto& succeeded = std::get<ConnectionSucceeded>(callback);
  // Only a success is held to the pending id, as a failure callback carries no id to compare.
  if (succeeded.id != pending_id) return std::unexpected(std::string(kMcpDifferentRequest));
  if (!succeeded.nonce) return std::unexpected(std::string(kMcpNoConfirmation));
  return McpSignedIn{succeeded.id, *succeeded.nonce};
}

base::OrderedJson to_json(const CustomMcpOAuthOutcome& outcome) {
  base::OrderedJson out;
  if (const auto* signed_in = std::get_if<McpSignedIn>(&outcome)) {
    out["outcome"] = "signedIn";
    out["pendingId"] = signed_in->pending_id;
    out["nonce"] = signed_in->nonce;
  } else if (const auto* failed = std::get_if<McpFailed>(&outcome)) {
    out["outcome"] = "failed";
    out["error"] = failed->error;
    if (failed->reference) out["reference"] = *failed->reference;
  } else {
    const auto& start_failed = std::get<McpStartFailed>(outcome);
    out["outcome"] = "startFailed";
    out["status"] = start_failed.status;
    out["body"] = start_failed.body;
  }
  return out;
}

base::Awaitable<std::expected<CustomMcpOAuthOutcome, std::string>> connect_custom_mcp(ConnectionEnvironment env,
                                                                                      CustomMcpArgs args) {
  using Result = std::expected<CustomMcpOAuthOutcome, std::string>;
  // These checks come before the listener is bound and the token fetched, because the path and API
  // base decide where the bearer token is sent.
  if (!is_allowed_mcp_start_path(args.start_path)) co_return std::unexpected(std::string(kMcpNotStarted));
  auto body = check_mcp_start_body(args.body);
  if (!body) co_return std::unexpected(body.error());
  if (auto allowed = check_api_base(args.api_base); !allowed) co_return std::unexpected(allowed.error());

  auto executor = co_await boost::asio::this_coro::executor;
  auto bound = bind_auth_loopback(executor);
  if (!bound) co_return std::unexpected(bound.error());
  std::string redirect = loopback_redirect_uri(bound->port);
  auto drawn = random_url_token(env.random);
  if (!drawn) co_return std::unexpected(drawn.error());
  std::string state = std::move(*drawn);

  std::optional<PendingConnection> registration = env.registry->register_attempt(args.attempt_id);
  std::optional<CancelReceiver> cancel;
  // Only the receiver is moved out; the registration itself stays in this frame until the
  // coroutine ends. Without a registration cancel stays empty, and poll_cancel then reports
  // Waiting.
  if (registration) cancel = std::move(registration->cancel);

  std::string token;
  // An empty key counts as none, and the signed-in user's ID token is used in its place.
  if (args.api_key && !args.api_key->empty()) {
    token = *args.api_key;
  } else {
    auto current = co_await current_id_token(*env.accounts);
    if (!current) co_return std::unexpected(std::string(kSignInBeforeServer));
    token = std::move(*current);
  }

  base::HttpClient client;
  base::HttpRequest start = base::HttpRequest::post(args.api_base + args.start_path);
  start.bearer(token);
  start.json_body(add_redirect_fields(std::move(*body), redirect, state));
  start.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStartRequestLimit);
  auto response = co_await client.async_send(std::move(start));
  if (!response) co_return std::unexpected(std::string(kCouldNotReachZorvi));
  if (response->status < 200 || response->status > 299) {
    // Parsing without exceptions yields a discarded value for text that isn't JSON, replaced by
    // null here. A 502 with an HTML page thus gives status 502 and a null body.
    base::OrderedJson reply = base::OrderedJson::parse(response->body, nullptr, false);
    if (reply.is_discarded()) reply = nullptr;
    co_return Result(McpStartFailed{static_cast<std::uint16_t>(response->status), std::move(reply)});
  }

  base::Json reply = base::Json::parse(response->body, nullptr, false);
  if (reply.is_discarded()) co_return std::unexpected(std::string(kMcpReplyNotJson));
  // Gives an empty string for a reply that isn't an object, a missing member or one that isn't a
  // string, so a single emptiness check below covers them all.
  auto text_member = [&](const char* key) -> std::string {
    if (!reply.is_object()) return {};
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string auth_url = text_member("authUrl");
  std::string pending_id = text_member("pendingId");
  if (auth_url.empty() || pending_id.empty()) co_return std::unexpected(std::string(kMcpReplyWithoutLink));
  if (!validate_sign_in_link(auth_url)) co_return std::unexpected(std::string(kMcpLinkNotWebAddress));

  // The last look at the signal before the browser opens, so a cancel sent during the start
  // request opens no page. A closed signal is dropped here, before it reaches the wait.
  if (poll_cancel(cancel) == CancelPoll::Cancelled) co_return std::unexpected(std::string(kConnectionCancelled));
  // This flow's sentence carries no opener text.
  auto open = env.open_page(auth_url);
  if (auto opened = co_await std::move(open); !opened) co_return std::unexpected(std::string(kMcpBrowserNotOpened));

  auto wait = await_connection_callback(std::move(*bound), std::move(cancel), state, kConnectionWaitLimit,
                                        ResultPageSet::CustomToolServer, *env.clock);
  CallbackResult callback = co_await std::move(wait);
  // Done before the result is examined, so the window also comes forward after a cancel or a
  // timeout.
  env.focus_main_window();
  if (!callback) co_return std::unexpected(callback.error());
  co_return interpret_mcp_callback(*callback, pending_id);
}

}  // namespace zorvi::accounts
