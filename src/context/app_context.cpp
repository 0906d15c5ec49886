/*
 * Assembles the application's context from constants fixed at build time: window, updater and link
 * settings, package identity, icons and capabilities. The updater's public key is checked and
 * base64-encoded during compilation, so a key file of the wrong shape stops the build. At run time
 * the development address, the version text and the capability set can each still fail, and the
 * first failure returns its text instead of a context.
 */
#include "context/app_context.h"

#include <array>

#include "base/strcat.h"
#include "context/build_settings.h"
#include "context/default_icon.h"

namespace zorvi::context {
namespace {

constexpr std::string_view kDevUrl = "http://localhost:1420/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kMainWindowTitle = "Zorvi Workspace";
constexpr std::string_view kMainWindowPage = "index.html";
constexpr std::string_view kAuthors = "you";
constexpr std::string_view kDescription = "Zorvi AI desktop app";
constexpr std::string_view kPackageName = "zorvi-desktop-app";
constexpr std::array<std::string_view, 5> kBundleIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three input bytes become four characters, so the 114-byte key file gives 38 groups and 152
// characters with no padding. The input must hold at least N bytes.
template <std::size_t N>
constexpr std::array<char, (N + 2) / 3 * 4> base64_encode(std::string_view in) {
  std::array<char, (N + 2) / 3 * 4> out{};
  std::size_t o = 0;
  for (std::size_t i = 0; i < N; i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < N) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < N) v |= static_cast<unsigned char>(in[i + 2]);
    out[o++] = kBase64Alphabet[(v >> 18) & 63];
    out[o++] = kBase64Alphabet[(v >> 12) & 63];
    // A last group of one byte ends in two equals signs and a last group of two bytes in one; the
    // missing bytes count as zero bits.
    out[o++] = i + 1 < N ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < N ? kBase64Alphabet[v & 63] : '=';
  }
  return out;
}

// Two lines of 56 characters, each ended by a line feed.
constexpr std::size_t kPublicKeyFileSize = 114;
static_assert(build_settings::kUpdaterPublicKeyFile.size() == kPublicKeyFileSize,
              "the updater public-key file must be a 114-byte minisign public key");
// With 57 bytes per line, the line feeds fall at indexes 56 and 2 * 57 - 1 = 113.
static_assert(build_settings::kUpdaterPublicKeyFile[56] == '\n' && build_settings::kUpdaterPublicKeyFile[113] == '\n',
              "the updater public-key file must be two lines of 56 characters");
static_assert(build_settings::kUpdaterEndpoint.ends_with(kUpdaterManifestPath));

constexpr auto kPubkeyBase64 = base64_encode<kPublicKeyFileSize>(build_settings::kUpdaterPublicKeyFile);

// The development server address must be an http URL with a host; checked, not interpreted.
bool is_http_url_with_host(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  return !authority.empty() && authority.front() != ':';
}

WindowConfig main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.create = false;
  w.url = WindowUrl{WindowUrl::Kind::App, std::string(kMainWindowPage)};
  w.drag_drop_enabled = false;
  w.width = 1460;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 640;
  w.title = std::string(kMainWindowTitle);
  w.transparent = true;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.traffic_light_position = LogicalPoint{12, 22};
  w.hidden_title = true;
  return w;
}

nlohmann::ordered_json service_settings() {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  // The nested braces build an object "desktop" holding "schemes"; the explicit array call keeps
  // the one-item list an array. This key is set first because ordered_json keeps insertion order.
  settings["deep-link"] = {{"desktop", {{"schemes", nlohmann::ordered_json::array({kDeepLinkScheme})}}}};
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({updater_endpoint()});
  updater["pubkey"] = updater_pubkey();
  settings["updater"] = std::move(updater);
  return settings;
}

}  // namespace

std::string_view updater_endpoint() noexcept { return build_settings::kUpdaterEndpoint; }

// The view points at a constant with static storage, so it stays valid for the whole run. No
// terminating zero follows it, so its length must travel with it.
std::string_view updater_pubkey() noexcept { return {kPubkeyBase64.data(), kPubkeyBase64.size()}; }

std::expected<AppContext, std::string> build_app_context(AssetTable assets) {
  std::string product_name(kProductName);
  std::string version(kVersionText);
  std::string identifier(kIdentifier);

  AppConfig config;
  config.windows.push_back(main_window());
  config.security = SecuritySettings{};
  config.tray_icon = std::nullopt;
  if (!is_http_url_with_host(kDevUrl)) return std::unexpected(base::cat("invalid development server address ", kDevUrl));
  config.dev_url = std::string(kDevUrl);
  config.frontend_dist = std::string(kFrontendDist);
  config.bundle_icons.assign(kBundleIcons.begin(), kBundleIcons.end());
  config.service_settings = service_settings();
  config.product_name = product_name;
  config.version = version;
  config.identifier = identifier;

  AppContext context;
  context.assets = assets;

  // The package identity keeps the parsed version and the configuration keeps the text; both come
  // from the same constant, so they agree.
  auto semver = base::SemVer::parse(version);
  if (!semver) return std::unexpected(semver.error());
  context.package = PackageIdentity{product_name, std::move(*semver), std::string(kAuthors),
                                    std::string(kDescription), std::string(kPackageName)};

  auto capabilities = build_capability_set();
  if (!capabilities) return std::unexpected(capabilities.error());

  // Moved only after the last check that can fail; the local configuration must not be read after
  // this.
  context.config = std::move(config);
  context.app_icon = std::nullopt;
  context.default_window_icon = default_window_icon();
  context.tray_icon = std::nullopt;
  context.capabilities = std::move(*capabilities);
  return context;
}

// Starts no thread itself: the build runs on the caller's thread and its result or error is passed
// on unchanged.
std::expected<AppContext, std::string> app_context_thread_main(AssetTable assets) {
  return build_app_context(assets);
}

}  // namespace zorvi::context
