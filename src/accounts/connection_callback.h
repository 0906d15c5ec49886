#pragma once
// What one request on a tool connection's loopback listener means: the service's redirect at
// the end of the browser flow (success or failure), a request with a wrong or missing state, or
// one with nothing to do; and the answers and result pages the browser gets.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvi::accounts {

inline constexpr std::string_view kInvalidOAuthStateAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "Content-Length: 19\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Invalid OAuth state";
static_assert(kInvalidOAuthStateAnswer.size() == 152);

// Which pair of result pages the browser is shown.
enum class ResultPageSet { ToolConnection, CustomToolServer };

struct ConnectionSucceeded {
  std::string id;                    // never empty
  std::optional<std::string> type;   // whenever the query had the key, even empty
  std::optional<std::string> nonce;  // never empty
  friend bool operator==(const ConnectionSucceeded&, const ConnectionSucceeded&) = default;
};
struct ConnectionFailed {
  std::string error;               // never empty
  std::optional<std::string> ref;  // never empty
  friend bool operator==(const ConnectionFailed&, const ConnectionFailed&) = default;
};
using ConnectionCallback = std::variant<ConnectionSucceeded, ConnectionFailed>;

struct ConnectionRequest {
  enum class Kind { InvalidState, NothingToDo, Callback } kind = Kind::InvalidState;
  std::optional<ConnectionCallback> callback;
};

// The bytes are one read of at most kLoopbackReadBytes. The state is compared once decoded.
ConnectionRequest read_connection_request(std::string_view request_bytes, std::string_view expected_state);

struct ResultPageText {
  std::string_view title;
  std::string_view subtitle;
};
ResultPageText result_page_text(ResultPageSet pages, bool success);

// The page the browser is shown: a success page has no error detail; a failure page shows the
// error text escaped.
std::string render_integration_result_page(bool success, std::string_view title, std::string_view subtitle,
                                           std::string_view error);

}  // namespace zorvi::accounts
