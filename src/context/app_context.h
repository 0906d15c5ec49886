#pragma once
// The read-only application context: built once at start-up from constants, then only read.
#include <expected>
#include <optional>
#include <string>

#include "context/app_config.h"
#include "context/asset_table.h"
#include "context/capability_set.h"
#include "context/package_identity.h"
#include "context/window_image.h"

namespace zorvi::context {

inline constexpr std::string_view kProductName = "Zorvi";
inline constexpr std::string_view kVersionText = "0.88.17";
inline constexpr std::string_view kIdentifier = "com.kandro.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "zorvi";
inline constexpr std::string_view kUpdaterManifestPath = "/zorvi-desktop/latest.json";

struct AppContext {
  AppConfig config;
  PackageIdentity package;
  std::optional<WindowImage> app_icon;  // none
  WindowImage default_window_icon;
  std::optional<WindowImage> tray_icon;  // none: the tray is built in code
  CapabilitySet capabilities;
  AssetTable assets;

  bool operator==(const AppContext&) const = default;
};

// Reads no file and no environment. Fails only if one of its fixed texts does not parse, which
// would be a build fault: start-up treats it as fatal.
std::expected<AppContext, std::string> build_app_context(AssetTable assets);

// The body of the context thread that start-up runs with an 8 MiB stack.
std::expected<AppContext, std::string> app_context_thread_main(AssetTable assets);

// The updater settings' values, from the build settings.
std::string_view updater_endpoint() noexcept;  // ZORVI_DOWNLOAD_BASE + "/zorvi-desktop/latest.json"
std::string_view updater_pubkey() noexcept;    // 152 characters of base64 of the minisign public-key file

}  // namespace zorvi::context
