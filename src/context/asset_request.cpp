/*
 * Turns a request URL into the bytes, key and content type of one embedded file. The URL is cut
 * down to a decoded path, which is tried as it stands, then with ".html" added, then as a folder
 * holding "index.html", and last replaced by the main page. Each try goes through key_for() and
 * read_asset(), so a row whose body does not decode is passed over like a missing one.
 */
#include "context/asset_request.h"

#include <optional>

#include "base/log.h"
#include "base/strcat.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "context/content_type.h"

namespace zorvi::context {
namespace {

constexpr std::string_view kNotFoundPrefix = "asset not found: ";
constexpr std::string_view kMainPage = "index.html";
// {} is the requested path, without its leading "/".
constexpr std::string_view kFallbackToHtml = "Asset `{}` not found; fallback to {}.html";
constexpr std::string_view kFallbackToFolderIndex = "Asset `{}` not found; fallback to {}/index.html";
constexpr std::string_view kFallbackToMainPage = "Asset `{}` not found; fallback to index.html";

// "/" + the path's components joined by "/"; a backslash separates components too.
std::string key_for(std::string_view path) {
  std::string key = "/";
  key.reserve(path.size() + 1);
  for (char c : path) key.push_back(c == '\\' ? '/' : c);
  return key;
}

}  // namespace

std::expected<ServedAsset, std::string> resolve_asset_request(const AssetTable& table, std::string_view request_url,
                                                              std::string_view origin) {
  // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" stays part of the
  // path.
  std::string_view url = request_url.substr(0, request_url.find_first_of("?#"));
  std::string_view raw_path = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view{};
  if (raw_path.ends_with('/')) raw_path.remove_suffix(1);

  std::string path = base::percent_decode_lossy(raw_path);
  if (path.empty()) {
    path = kMainPage;
  } else if (path.front() == '/') {
    // key_for() puts the "/" back: a request for "/notes/" is "notes" here and "/notes" as the
    // first key.
    path.erase(0, 1);
  }

  std::string key = key_for(path);
  std::optional<std::vector<std::uint8_t>> bytes = table.read_asset(key);
  if (!bytes) {
    ZLOG_DEBUG(kAssetLogTarget, base::fmt(kFallbackToHtml, path, path));
    key = key_for(path + ".html");
    bytes = table.read_asset(key);
  }
  if (!bytes) {
    ZLOG_DEBUG(kAssetLogTarget, base::fmt(kFallbackToFolderIndex, path, path));
    key = key_for(path + "/index.html");
    bytes = table.read_asset(key);
  }
  if (!bytes) {
    ZLOG_DEBUG(kAssetLogTarget, base::fmt(kFallbackToMainPage, path));
    key = key_for(kMainPage);
    bytes = table.read_asset(key);
  }
  if (!bytes) return std::unexpected(base::cat(kNotFoundPrefix, path));

  ServedAsset served;
  // The type of what is served: a fallback page is HTML whatever the requested name ends in.
  served.mime_type = std::string(content_type_for(key, *bytes));
  if (key.ends_with(".html")) {
    // HTML is served as valid UTF-8, with malformed sequences replaced; other files keep their
    // exact bytes.
    std::string text = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    served.body.assign(text.begin(), text.end());
  } else {
    served.body = std::move(*bytes);
  }
  served.key = std::move(key);
  return served;
}

}  // namespace zorvi::context
