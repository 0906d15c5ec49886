/*
 * Reads one loopback request into a ConnectionRequest and supplies the text and HTML of the page
 * that answers it. The state is checked before the other query values are looked at, so a request
 * that fails the check carries no callback. After that a non-empty error gives a failure, a
 * non-empty id gives a success, and a query with neither is nothing to do.
 */
#include "accounts/connection_callback.h"

#include "accounts/loopback_redirect.h"
#include "accounts/result_pages.h"

namespace zorvi::accounts {

ConnectionRequest read_connection_request(std::string_view request_bytes, std::string_view expected_state) {
  auto query = loopback_query(request_bytes);
  auto state = query.find("state");
  // Empty braces take the default kind, InvalidState, so a missing state and a wrong one look the
  // same to the caller.
  if (state == query.end() || !state_matches(decode_redirect_value(state->second), expected_state)) return {};

  // Emptiness is tested on the raw value, before decoding. The pointer leads into query, so it is
  // good only while query lives and is unchanged.
  auto non_empty = [&](const char* key) -> const std::string* {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? nullptr : &it->second;
  };
  // An error wins over an id: the service names both only when something went wrong.
  if (const std::string* error = non_empty("error")) {
    ConnectionFailed failed{decode_redirect_value(*error), std::nullopt};
    if (const std::string* ref = non_empty("ref")) failed.ref = decode_redirect_value(*ref);
    return {ConnectionRequest::Kind::Callback, ConnectionCallback(std::move(failed))};
  }
  if (const std::string* id = non_empty("id")) {
    ConnectionSucceeded succeeded{decode_redirect_value(*id), std::nullopt, std::nullopt};
    // Unlike nonce, an empty type is kept: "type=" gives an empty string and no key gives nullopt,
    // while "nonce=" leaves nonce unset.
    if (auto type = query.find("type"); type != query.end()) succeeded.type = decode_redirect_value(type->second);
    if (const std::string* nonce = non_empty("nonce")) succeeded.nonce = decode_redirect_value(*nonce);
    return {ConnectionRequest::Kind::Callback, ConnectionCallback(std::move(succeeded))};
  }
  return {ConnectionRequest::Kind::NothingToDo, std::nullopt};
}

ResultPageText result_page_text(ResultPageSet pages, bool success) {
  if (pages == ResultPageSet::ToolConnection) {
    if (success) return {"Connected", "The tool is ready to use in Zorvi."};
    return {"Couldn't connect", "Something went wrong while connecting the tool."};
  }
  if (success) return {"Finishing setup in Zorvi\u2026", "You can close this tab and return to Zorvi."};
  return {"Couldn't sign in", "Return to Zorvi to try again."};
}

std::string render_integration_result_page(bool success, std::string_view title, std::string_view subtitle,
                                           std::string_view error) {
  return fill_result_page(success, title, subtitle, success ? std::string_view() : error);
}

}  // namespace zorvi::accounts
