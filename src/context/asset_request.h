#pragma once
// Which embedded file answers a webview's request under the application's own scheme.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_table.h"

namespace zorvi::context {

inline constexpr std::string_view kAssetLogTarget = "zorvi_desktop_app::assets";

struct ServedAsset {
  std::string key;        // the row that answered, e.g. "/index.html" for a route
  std::string mime_type;  // from the requested path, not from `key`
  std::vector<std::uint8_t> body;
};

// `origin` is the scheme and host the shell serves the table under, e.g. "zorvi-app://localhost".
// Unknown routes fall back to the main page; the error ("asset not found: <path>") comes only
// when "/index.html" itself cannot be read.
std::expected<ServedAsset, std::string> resolve_asset_request(const AssetTable& table, std::string_view request_url,
                                                              std::string_view origin);

}  // namespace zorvi::context
