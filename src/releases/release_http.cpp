/*
 * Fetches release documents over https with a size cap and turns each way of failing into a text.
 * fetch_release_catalog builds a client, asks release_get for the body and parses it; release_get
 * runs capped_get and then judges the status. capped_get collects the answer through two callbacks
 * that share one state, and keeps its own refusals apart from faults of the exchange. The two
 * *_failure functions supply the wording for exchange faults and for 4xx and 5xx answers.
 */
#include "releases/release_http.h"

#include <memory>

#include "base/strcat.h"
#include "context/service_hosts.h"
#include "releases/updater.h"

namespace zorvi::releases {

using base::cat;

bool is_release_address(const base::Url& url) { return base::is_https_address(url); }

// Text that does not parse as a URL is not a release address.
bool is_release_address(std::string_view url) {
  auto parsed = base::Url::parse(url);
  return parsed && is_release_address(*parsed);
}

// `client` and the characters behind `too_large` are only referred to, so both must outlive the
// await; the request is moved in.
base::Awaitable<std::expected<base::HttpResponse, CappedGetFailure>> capped_get(const base::HttpClient& client,
                                                                                base::HttpRequest request,
                                                                                std::size_t limit,
                                                                                std::string_view too_large) {
  struct State {
    base::HttpResponse answer;
    std::optional<std::string> refused;
  };
  // Both callbacks hold a share of the state, and the coroutine reads it after the exchange has
  // ended.
  auto state = std::make_shared<State>();
  auto on_head = [state, limit, too_large](const base::HttpResponseHead& head) {
    state->answer.status = head.status;
    state->answer.reason = head.reason;
    state->answer.headers = head.headers;
    state->answer.url = head.url;
    const bool success = head.status >= 200 && head.status <= 299;
    // The address is judged first and whatever the status. The announced length counts for a 2xx
    // answer only: a 404 that announces 5 MiB gets past the head, so that it can be reported by
    // its status.
    if (!is_release_address(head.url)) {
      state->refused = std::string(kNotHttps);
    } else if (auto length = announced_length(head.headers); success && length && *length > limit) {
      state->refused = std::string(too_large);
    }
    return !state->refused;
  };
  auto on_chunk = [state, limit, too_large](std::string_view chunk) {
    // A body of exactly `limit` bytes passes. With a limit of 1048576 and 1048000 bytes held, a
    // chunk of 576 is appended and one of 577 is not. This check also covers answers that announce
    // no length or too small a one.
    if (state->answer.body.size() + chunk.size() > limit) {
      // A failure status is told by its status; its page is not kept whole.
      const bool success = state->answer.status >= 200 && state->answer.status <= 299;
      if (success) state->refused = std::string(too_large);
      return false;
    }
    state->answer.body.append(chunk);
    return true;
  };
  auto exchange = client.async_send_streamed(std::move(request), on_chunk, on_head);
  auto result = co_await std::move(exchange);
  // A refusal of ours is looked at before the exchange's own result, so its text wins over any
  // error that stopping the transfer may cause.
  if (state->refused) co_return std::unexpected(CappedGetFailure{std::nullopt, std::move(*state->refused)});
  if (!result) co_return std::unexpected(CappedGetFailure{std::move(result.error()), {}});
  co_return std::move(state->answer);
}

std::expected<base::HttpClient, std::string> build_release_http_client() {
  base::HttpClientOptions options;
  options.timeout = kReleaseRequestTimeout;
  options.https_redirects_only = true;
  // A constructor that throws becomes an error text here, so callers need to handle the expected
  // alone.
  try {
    return base::HttpClient(std::move(options));
  } catch (const std::exception&) {
    return std::unexpected(std::string(kBuilderError));
  }
}

std::string release_request_failure(const base::HttpError& error) {
  // The flag is tested before the kind, so a redirect away from https gets the same text as an
  // answer from such an address.
  if (error.redirect_not_https) return std::string(kNotHttps);
  switch (error.kind) {
    case base::HttpErrorKind::Builder:
      return std::string(kBuilderError);
    case base::HttpErrorKind::Redirect:
      return cat("error following redirect for url (", error.url, ")");
    default:
      // Once the head is in, what fails is reading the body.
      if (error.head_received) return std::string(kDecodeError);
      return cat("error sending request for url (", error.url, ")");
  }
}

std::optional<std::string> release_status_failure(int status, std::string_view reason, std::string_view url) {
  // Statuses outside 400 to 599 are no failure here, so a 304 goes on to the caller with whatever
  // body it has. A 404 with the reason "Not Found" gives "HTTP status client error (404 Not Found)
  // for url (...)"; from 500 on the word is "server".
  if (status < 400 || status > 599) return std::nullopt;
  // HTTP/2 answers carry no reason phrase; the code's standard one stands in.
  std::string phrase(reason.empty() ? base::canonical_reason_phrase(status) : reason);
  if (phrase.empty()) phrase = "<unknown status code>";
  return cat("HTTP status ", status < 500 ? "client" : "server", " error (", status, " ", phrase, ") for url (", url,
             ")");
}

base::Awaitable<std::expected<std::string, std::string>> release_get(const base::HttpClient& client,
                                                                     base::HttpRequest request,
                                                                     std::string_view too_large) {
  // Built outside the co_await (GCC 12 destroys a by-value aggregate made there twice).
  auto exchange = capped_get(client, std::move(request), kReleaseDocumentLimit, too_large);
  auto answer = co_await std::move(exchange);
  if (!answer) {
    // An empty `error` means that capped_get refused the answer by its own rule, and `text` says
    // why.
    if (!answer.error().error) co_return std::unexpected(std::move(answer.error().text));
    co_return std::unexpected(release_request_failure(*answer.error().error));
  }
  // The status is judged before the body is handed on, so an error page is not taken for a
  // document.
  if (auto failed = release_status_failure(answer->status, answer->reason, answer->url)) {
    co_return std::unexpected(std::move(*failed));
  }
  co_return std::move(answer->body);
}

std::string catalog_url(bool dev) {
  return cat("https://", context::service_hosts().downloads_host, dev ? kStagingCatalogPath : kCatalogPath);
}

base::Awaitable<std::expected<Catalog, std::string>> fetch_release_catalog(bool dev) {
  // The client stays in this frame because the request below refers to it until its await is done.
  auto client = build_release_http_client();
  if (!client) co_return std::unexpected(client.error());
  auto get = release_get(*client, base::HttpRequest::get(catalog_url(dev)), kCatalogTooLarge);
  auto body = co_await std::move(get);
  if (!body) co_return std::unexpected(body.error());
  auto catalog = parse_catalog(*body);
  // A body that arrives whole but is not a valid catalog gets the same text as a body that could
  // not be read.
  if (!catalog) co_return std::unexpected(std::string(kDecodeError));
  if (catalog->schema_version != 1) co_return std::unexpected(std::string(kUnsupportedSchema));
  co_return std::move(*catalog);
}

}  // namespace zorvi::releases
