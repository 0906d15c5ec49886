/*
 * Decides whether a release operation may proceed for the signed-in account. verify_release_access
 * obtains a session with a fresh token and passes its uid and token to verify_access_for_session,
 * which compares accounts and, for alpha, fetches the server's answer. parse_access and
 * access_grants_alpha then judge that answer, and a refusal comes back as error text.
 */
#include "releases/release_access.h"

#include "accounts/session_freshness.h"
#include "base/strcat.h"
#include "base/try.h"
#include "context/service_hosts.h"
#include "releases/release_http.h"
#include "releases/release_json.h"

namespace zorvi::releases {

std::expected<Access, std::string> parse_access(std::string_view text) {
  auto doc = parse_release_json(text, [](std::span<const std::string> parents, std::string_view key) {
    // Matches the two names at the top level only, where `parents` is empty; the same names inside
    // a nested object don't count.
    return parents.empty() && (key == "eligible" || key == "mode");
  });
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kDecodeError));
  const base::Json* eligible = field(*doc, "eligible");
  const base::Json* mode = field(*doc, "mode");
  // A missing field or a wrong type is a decode error and not a default, so "eligible": "true" as
  // a string fails.
  if (eligible == nullptr || !eligible->is_boolean() || mode == nullptr || !mode->is_string()) {
    return std::unexpected(std::string(kDecodeError));
  }
  return Access{eligible->get<bool>(), mode->get<std::string>()};
}

bool access_grants_alpha(const Access& access) {
  // Both conditions must hold, and an unknown mode grants nothing even when `eligible` is true.
  return access.eligible && (access.mode == "open" || access.mode == "allowlist");
}

base::Awaitable<std::expected<void, std::string>> verify_access_for_session(std::string uid, std::string id_token,
                                                                            std::string expected_uid, bool dev,
                                                                            bool alpha) {
  // Stands before the alpha shortcut, so stable operations are tied to the expected account too.
  if (uid != expected_uid) co_return std::unexpected(std::string(kAnotherAccount));
  // Stable needs no server answer, so it ends here without a request.
  if (!alpha) co_return std::expected<void, std::string>{};
  std::string url = base::cat(context::service_hosts().api_base_url.pick(dev), kReleaseAccessPath);
  ZORVI_CO_TRY(client, build_release_http_client());
  auto request = base::HttpRequest::get(std::move(url));
  request.bearer(id_token);
  auto get = release_get(client, std::move(request));
  ZORVI_CO_TRY(body, co_await std::move(get));
  ZORVI_CO_TRY(access, parse_access(body));
  if (!access_grants_alpha(access)) co_return std::unexpected(std::string(kAlphaNotVerified));
  co_return std::expected<void, std::string>{};
}

base::Awaitable<std::expected<void, std::string>> verify_release_access(accounts::AccountsState& accounts,
                                                                        std::string expected_uid, bool dev,
                                                                        bool alpha) {
  auto session = co_await accounts::session_with_fresh_token(accounts);
  if (!session) co_return std::unexpected(accounts::session_error_message(session.error()));
  auto check = verify_access_for_session(session->uid, session->id_token, std::move(expected_uid), dev, alpha);
  co_return co_await std::move(check);
}

}  // namespace zorvi::releases
