#pragma once
// The application's built-in configuration, fixed when the program is built.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/window_config.h"

namespace zorvi::context {

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none: pages are served without one
  bool isolation = false;                              // pages talk to the command channel directly
  bool asset_protocol = false;                         // no scheme that serves local files to pages
  bool global_native_api = false;                      // no script exposes the native side as a global
  bool operator==(const SecuritySettings&) const = default;
};

struct TrayIconConfig {
  std::string id;
  std::string icon_path;
  std::optional<std::string> tooltip;
  bool operator==(const TrayIconConfig&) const = default;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;
  std::optional<std::string> dev_url;  // where a development build loads its front end from
  std::string frontend_dist;           // the build-time folder of the front end's build output
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  std::optional<TrayIconConfig> tray_icon;
  std::vector<std::string> bundle_icons;
  // By service name, in declared order: "deep-link", then "updater".
  nlohmann::ordered_json service_settings = nlohmann::ordered_json::object();

  bool operator==(const AppConfig&) const = default;
};

}  // namespace zorvi::context
