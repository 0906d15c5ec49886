// GCC 12 misreads asio's coroutine frames (any_io_executor's comparison, the frame's delete).
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "releases/release_http.h"

#include "base/strcat.h"
#include "context/service_hosts.h"

namespace zorvi::releases {

using base::cat;

std::expected<base::HttpClient, std::string> build_release_http_client() {
  base::HttpClientOptions options;
  options.timeout = kReleaseRequestTimeout;
  try {
    return base::HttpClient(std::move(options));
  } catch (const std::exception&) {
    return std::unexpected(std::string(kBuilderError));
  }
}

std::string release_request_failure(const base::HttpError& error) {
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
  if (status < 400 || status > 599) return std::nullopt;
  // HTTP/2 answers carry no reason phrase; the code's standard one stands in.
  std::string phrase(reason.empty() ? base::canonical_reason_phrase(status) : reason);
  if (phrase.empty()) phrase = "<unknown status code>";
  return cat("HTTP status ", status < 500 ? "client" : "server", " error (", status, " ", phrase, ") for url (", url,
             ")");
}

base::Awaitable<std::expected<std::string, std::string>> release_get(const base::HttpClient& client,
                                                                     base::HttpRequest request) {
  // Built outside the co_await (GCC 12 destroys a by-value aggregate made there twice).
  auto exchange = client.async_send(std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) co_return std::unexpected(release_request_failure(answer.error()));
  if (auto failed = release_status_failure(answer->status, answer->reason, answer->url)) {
    co_return std::unexpected(std::move(*failed));
  }
  co_return std::move(answer->body);
}

std::string catalog_url(bool dev) {
  return cat("https://", context::service_hosts().downloads_host, dev ? kStagingCatalogPath : kCatalogPath);
}

base::Awaitable<std::expected<Catalog, std::string>> fetch_release_catalog(bool dev) {
  auto client = build_release_http_client();
  if (!client) co_return std::unexpected(client.error());
  auto get = release_get(*client, base::HttpRequest::get(catalog_url(dev)));
  auto body = co_await std::move(get);
  if (!body) co_return std::unexpected(body.error());
  auto catalog = parse_catalog(*body);
  if (!catalog) co_return std::unexpected(std::string(kDecodeError));
  if (catalog->schema_version != 1) co_return std::unexpected(std::string(kUnsupportedSchema));
  co_return std::move(*catalog);
}

}  // namespace zorvi::releases
