#pragma once
// The HTTP side of the release commands: their client, the failure texts they pass on, and the
// catalog download.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/co.h"
#include "base/http.h"
#include "base/url.h"
#include "releases/catalog.h"

namespace zorvi::releases {

inline constexpr std::chrono::seconds kReleaseRequestTimeout{20};

inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kDecodeError = "error decoding response body";

// The catalog, a manifest and the access answer are small documents; larger ones are refused
// before they are held.
inline constexpr std::size_t kReleaseDocumentLimit = std::size_t{1} << 20;
inline constexpr std::string_view kCatalogTooLarge = "The release catalog is larger than 1 MiB.";
inline constexpr std::string_view kManifestTooLarge = "The update manifest is larger than 1 MiB.";
inline constexpr std::string_view kAnswerTooLarge = "The release service's answer is larger than 1 MiB.";
inline constexpr std::string_view kNotHttps = "The release service sent the client to an address that is not https.";

// Release documents and packages come over https only (a test build also takes plain http
// from 127.0.0.1, for local fakes).
bool is_release_address(const base::Url& url);
bool is_release_address(std::string_view url);

// Why a capped exchange gave no answer: a fault of the exchange, or a rule of ours (`text`).
struct CappedGetFailure {
  std::optional<base::HttpError> error;
  std::string text;
};

// The answer with its body, read as it arrives and refused with `too_large` once it outgrows
// `limit` (an announced length beyond it is refused at once); an answer from an address that is
// not a release address is refused with kNotHttps. The client is to refuse a redirect elsewhere
// (https_redirects_only), so that such an address is never asked.
base::Awaitable<std::expected<base::HttpResponse, CappedGetFailure>> capped_get(const base::HttpClient& client,
                                                                                base::HttpRequest request,
                                                                                std::size_t limit,
                                                                                std::string_view too_large);

// A new client for each call: 20 s per request, body included, and nothing else of its own.
std::expected<base::HttpClient, std::string> build_release_http_client();

// The text of a fault before or while the answer came in.
std::string release_request_failure(const base::HttpError& error);
// The text of a 400 to 599 answer; nullopt for other statuses.
std::optional<std::string> release_status_failure(int status, std::string_view reason, std::string_view url);

// The answer's body (at most kReleaseDocumentLimit), or the failure text of the exchange or its
// status.
base::Awaitable<std::expected<std::string, std::string>> release_get(const base::HttpClient& client,
                                                                     base::HttpRequest request,
                                                                     std::string_view too_large = kAnswerTooLarge);

std::string catalog_url(bool dev);
base::Awaitable<std::expected<Catalog, std::string>> fetch_release_catalog(bool dev);

}  // namespace zorvi::releases
