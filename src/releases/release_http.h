#pragma once
// The HTTP side of the release commands: their client, the failure texts they pass on, and the
// catalog download.
#include <chrono>
#include <expected>
#include <string>

#include "base/co.h"
#include "base/http.h"
#include "releases/catalog.h"

namespace zorvi::releases {

inline constexpr std::chrono::seconds kReleaseRequestTimeout{20};

inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kDecodeError = "error decoding response body";

// A new client for each call: 20 s per request, body included, and nothing else of its own.
std::expected<base::HttpClient, std::string> build_release_http_client();

// The text of a fault before or while the answer came in.
std::string release_request_failure(const base::HttpError& error);
// The text of a 400 to 599 answer; nullopt for other statuses.
std::optional<std::string> release_status_failure(int status, std::string_view reason, std::string_view url);

// The answer's body, or the failure text of the exchange or its status.
base::Awaitable<std::expected<std::string, std::string>> release_get(const base::HttpClient& client,
                                                                     base::HttpRequest request);

std::string catalog_url(bool dev);
base::Awaitable<std::expected<Catalog, std::string>> fetch_release_catalog(bool dev);

}  // namespace zorvi::releases
