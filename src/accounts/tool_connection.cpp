/*
 * Connects an outside tool: it asks the service for an authorisation link, opens it in the browser
 * and waits on a local port for the outcome. connect_tool runs the whole sequence; the smaller
 * functions choose the endpoint, build the request address and read the reply. One random state
 * value goes into the link request and is handed to the wait for the callback. One ID token serves
 * both the link request and the failure report, which runs in the background so the user's answer
 * does not wait for it.
 */
#include "accounts/tool_connection.h"

#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "accounts/api_base.h"
#include "accounts/auth_service.h"
#include "accounts/connection_errors.h"
#include "accounts/connection_listener.h"
#include "accounts/loopback_redirect.h"
#include "accounts/session_freshness.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "platform/arguments.h"

namespace zorvi::accounts {

namespace {
// The link request has no limit of its own in the service's contract; one this long keeps a
// silent server from holding the attempt, which cannot be cancelled until the reply is in.
constexpr std::chrono::seconds kLinkRequestLimit{60};

// "." and ".." survive the encoding, and a server that decodes the segment again (once or more)
// would read "%2e" and the like as one of them: any of these moves the bearer to another path.
bool is_dot_segment(std::string_view id) {
  std::string text(id);
  // Decodes until the text stops changing, checking each form on the way. "%252e" becomes "%2e",
  // then ".", and is caught; "a%2eb" becomes "a.b", which decodes to itself and passes. The loop
  // ends because each decoding that changes the text shortens it.
  for (;;) {
    if (text == "." || text == "..") return true;
    std::string decoded = base::percent_decode(text);
    if (decoded == text) return false;
    text = std::move(decoded);
  }
}
}  // namespace

// A missing id passes, and so does an empty one, which still selects the organisation scope.
std::expected<void, std::string> check_org_id(const ToolConnectionArgs& args) {
  if (args.org_id && is_dot_segment(*args.org_id))
    return std::unexpected(platform::invalid_args("orgId", kConnectCommand, kOrgIdDotSegment));
  return {};
}

std::expected<ConnectionTarget, std::string> connection_target(const ToolConnectionArgs& args) {
  // connect_tool has checked this already; repeating it here means no caller can get a path built
  // from a dot segment.
  if (auto checked = check_org_id(args); !checked) return std::unexpected(checked.error());
  // Tested before the user flag, so an organisation id wins when both are given. An id such as
  // "a/b" is encoded to "a%2Fb" and cannot add a path level.
  if (args.org_id) {
    // One path segment, whatever the text holds.
    return ConnectionTarget{ConnectionScope::Organisation,
                            "/developer/unifiedto/org-connection/" + base::percent_encode_component(*args.org_id) +
                                "/auth-url/v2",
                            std::nullopt};
  }
  if (args.user_scope)
    return ConnectionTarget{ConnectionScope::User, "/developer/unifiedto/user-connection/auth-url/v2", std::nullopt};
  // An empty agent id counts as missing, unlike an empty organisation id.
  if (!args.agent_id || args.agent_id->empty()) return std::unexpected(std::string(kUnknownAgent));
  return ConnectionTarget{ConnectionScope::Agent, "/developer/unifiedto/auth-url/v2", args.agent_id};
}

std::string link_request_url(const ToolConnectionArgs& args, const ConnectionTarget& target,
                             std::string_view redirect, std::string_view state) {
  // Success and failure return to the same address, since one listener takes both and the
  // callback's content tells them apart.
  base::FormPairs query{{"integrationType", args.integration_type},
                        {"successRedirect", std::string(redirect)},
                        {"failureRedirect", std::string(redirect)},
                        {"state", std::string(state)}};
  // Read from the target rather than the arguments, so an agent id passed along with an
  // organisation or user connection is not sent.
  if (target.agent_id) query.emplace_back("agentId", *target.agent_id);
  if (args.replaces_connection_id) query.emplace_back("replacesConnectionId", *args.replaces_connection_id);
  return args.api_base + target.path + "?" + base::serialize_form_urlencoded(query);
}

std::expected<LinkReply, std::string> read_link_reply(const base::HttpResponse& response) {
  base::Json reply = base::Json::parse(response.body, nullptr, false);
  if (reply.is_discarded()) return std::unexpected(std::string(kLinkReplyNotJson));
  if (!reply.is_object()) return std::unexpected(std::string(kLinkReplyWithoutAuthUrl));
  auto auth_url = reply.find("authUrl");
  if (auth_url == reply.end() || !auth_url->is_string()) return std::unexpected(std::string(kLinkReplyWithoutAuthUrl));
  LinkReply out{auth_url->get<std::string>(), std::nullopt};
  // Optional: an intent id that is absent or not a string is dropped without failing the
  // connection.
  if (auto intent = reply.find("reconnectIntentId"); intent != reply.end() && intent->is_string())
    out.reconnect_intent_id = intent->get<std::string>();
  return out;
}

base::OrderedJson to_json(const IntegrationConnectResult& result) {
  base::OrderedJson out;
  out["connectionId"] = result.connection_id;
  out["integrationType"] = result.integration_type;
  // Left out when there is none, so the front end sees a missing key and not a null.
  if (result.reconnect_intent_id) out["reconnectIntentId"] = *result.reconnect_intent_id;
  return out;
}

base::Json auth_failure_body(const AuthFailureReport& report) {
  base::Json body;
  if (report.agent_id) body["agentId"] = *report.agent_id;
  // The limit counts characters, not bytes, so a long message is never cut inside a multi-byte
  // UTF-8 sequence.
  body["error"] = std::string(base::utf8_truncate_scalars(report.error, kReportErrorCharacters));
  body["integrationType"] = report.integration_type;
  body["source"] = "desktop";
  return body;
}

LineSink stderr_line_sink() {
  return [](std::string_view line) {
    // The newline is joined on first so that text and line end go out in one call.
    std::string text(line);
    text += '\n';
    std::fputs(text.c_str(), stderr);
  };
}

// Takes everything by value because it runs in the background after connect_tool has returned;
// references into that frame would dangle.
base::Awaitable<void> report_integration_auth_failure(base::HttpClient client, AuthFailureReport report,
                                                      LineSink log) {
  base::HttpRequest request = base::HttpRequest::post(report.api_base + "/developer/unifiedto/auth-failure");
  request.bearer(report.id_token);
  request.json_body(auth_failure_body(report));
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReportLimit);
  auto response = co_await client.async_send(std::move(request));
  if (!response) {
    log(std::string(kReportFailed) + response.error().message);
    co_return;
  }
  if (response->status < 200 || response->status > 299) {
    // A status without a standard phrase, such as 599, is logged with the placeholder text.
    std::string_view reason = base::canonical_reason_phrase(response->status);
    log(std::string(kReportRejected) + std::to_string(response->status) + " " +
        std::string(reason.empty() ? std::string_view("<unknown status code>") : reason));
  }
}

// The order matters: argument checks come before any resource is taken, the port is bound before
// the link request that must name it, and the browser opens only once the link has been checked.
// Each failure returns a message meant for the user.
base::Awaitable<std::expected<IntegrationConnectResult, std::string>> connect_tool(ConnectionEnvironment env,
                                                                                   ToolConnectionArgs args) {
  using Result = std::expected<IntegrationConnectResult, std::string>;
  if (auto checked = check_org_id(args); !checked) co_return std::unexpected(checked.error());
  // Checked early because the ID token is later sent to this address as a bearer.
  if (auto allowed = check_api_base(args.api_base); !allowed) co_return std::unexpected(allowed.error());

  auto executor = co_await boost::asio::this_coro::executor;
  auto bound = bind_auth_loopback(executor);
  if (!bound) co_return std::unexpected(bound.error());
  std::string redirect = loopback_redirect_uri(bound->port);
  auto state = random_url_token(env.random);
  if (!state) co_return std::unexpected(state.error());

  auto target = connection_target(args);
  if (!target) co_return std::unexpected(target.error());

  // Registered before the first network wait, so a cancel sent during the token refresh or link
  // request has a receiver. Without a registration the receiver stays empty, and the steps below
  // accept that.
  std::optional<PendingConnection> registration = env.registry->register_attempt(args.attempt_id);
  std::optional<CancelReceiver> cancel;
  if (registration) cancel = std::move(registration->cancel);

  auto token = co_await current_id_token(*env.accounts);
  if (!token) co_return std::unexpected(std::string(kSignInBeforeTool));

  base::HttpClient client;
  base::HttpRequest link = base::HttpRequest::get(link_request_url(args, *target, redirect, *state));
  link.bearer(*token);
  link.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLinkRequestLimit);
  auto response = co_await client.async_send(std::move(link));
  if (!response) co_return std::unexpected(std::string(kCouldNotReachZorvi));
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(status_error_message(response->status, kConnectionNotStarted));
  auto reply = read_link_reply(*response);
  if (!reply) co_return std::unexpected(reply.error());
  // The browser is handed only a web address, never a file, script or custom-scheme link.
  if (!validate_sign_in_link(reply->auth_url)) co_return std::unexpected(std::string(kAuthUrlNotWebAddress));

  // Picks up a cancel that arrived during the link request, before a page opens for an attempt the
  // user has dropped. From here on the wait below owns the receiver.
  if (poll_cancel(cancel) == CancelPoll::Cancelled) co_return std::unexpected(std::string(kConnectionCancelled));
  auto open = env.open_page(reply->auth_url);
  if (auto opened = co_await std::move(open); !opened) co_return std::unexpected(opened.error());

  auto wait = await_connection_callback(std::move(*bound), std::move(cancel), *state, kConnectionWaitLimit,
                                        ResultPageSet::ToolConnection, *env.clock);
  CallbackResult callback = co_await std::move(wait);
  // Called before the outcome is looked at, so the window comes forward after a success, a failure
  // or a wait that ended without a callback.
  env.focus_main_window();
  if (!callback) co_return std::unexpected(callback.error());

  if (const auto* failed = std::get_if<ConnectionFailed>(&*callback)) {
    // Only an agent's connection is reported, and not when the user declined. The other cases just
    // return the message.
    if (target->scope == ConnectionScope::Agent && !is_user_declined(failed->error)) {
      AuthFailureReport report{args.api_base, *token, args.integration_type, failed->error, target->agent_id};
      // The client is copied into the report, since this function's own one goes away on the
      // return below.
      env.start_background(report_integration_auth_failure(client, std::move(report), stderr_line_sink()));
    }
    co_return std::unexpected(integration_error_message(failed->error));
  }
  const auto& succeeded = std::get<ConnectionSucceeded>(*callback);
  // The type named by the callback wins; the requested one fills in when the callback gives none.
  co_return Result(IntegrationConnectResult{succeeded.id, succeeded.type.value_or(args.integration_type),
                                            std::move(reply->reconnect_intent_id)});
}

}  // namespace zorvi::accounts
