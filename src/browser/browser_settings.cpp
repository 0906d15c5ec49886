#include "browser/browser_settings.h"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/file_replace.h"
#include "base/file_util.h"
#include "base/json.h"
#include "base/json_keys.h"
#include "base/strcat.h"
#include "base/utf8.h"
#include "platform/app_dirs.h"
#include "platform/arguments.h"

namespace zorvi::browser {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kKeys = {"headless", "profile", "profileConsentAt"};

}  // namespace

platform::ReadResult<BrowserSettings> BrowserSettings::read_json(const platform::OrderedJson& value) {
  using platform::Absent;
  static const auto reader = platform::RecordReader<BrowserSettings>("BrowserSettings")
                                 .field("headless", &BrowserSettings::headless, Absent::TakeDefault)
                                 .field("profile", &BrowserSettings::profile, Absent::TakeDefault)
                                 .field("profileConsentAt", &BrowserSettings::profile_consent_at, Absent::TakeDefault);
  return reader.read(value);
}

platform::OrderedJson BrowserSettings::to_json() const {
  return platform::OrderedJson{{"headless", headless}, {"profile", profile}, {"profileConsentAt", profile_consent_at}};
}

platform::ReadResult<BrowserSettings> parse_browser_settings_file(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  // The JSON library would skip a byte-order mark; the file's rules allow only white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  auto value = base::parse_strict(text, false);
  if (!value) return std::unexpected(std::move(value.error()));
  if (base::repeats_top_level_key(text, kKeys).value_or(false)) return std::unexpected(std::string("duplicate field"));
  return BrowserSettings::read_json(*value);
}

std::expected<fs::path, std::string> browser_settings_path(platform::App& app) {
  auto dir = platform::app_data_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kSettingsFile;
}

BrowserSettings load_browser_settings(const std::expected<fs::path, std::string>& path) {
  if (!path) return {};
  auto text = base::read_file(*path);
  if (!text) return {};
  auto settings = parse_browser_settings_file(*text);
  return settings ? *settings : BrowserSettings{};
}

BrowserSettings load_browser_settings(platform::App& app) { return load_browser_settings(browser_settings_path(app)); }

std::expected<void, std::string> save_browser_settings(const std::expected<fs::path, std::string>& path,
                                                       const BrowserSettings& settings) {
  if (!path) return std::unexpected(path.error());
  if (path->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (!ec && !fs::is_directory(path->parent_path(), ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return std::unexpected(base::fmt(kMkdirAppData, ec.message()));
  }
  auto text = base::to_pretty_checked(settings.to_json());
  if (!text) return std::unexpected(base::fmt(kSerializeSettings, text.error()));
  if (auto written = base::replace_file(*path, *text, {.new_file_mode = 0644}); !written)
    return std::unexpected(base::fmt(kWriteSettings, std::generic_category().message(written.error().error)));
  return {};
}

std::expected<BrowserSettings, std::string> parse_browser_settings_arg(const platform::CommandRequest& request) {
  return platform::read_argument<BrowserSettings>(request, "settings");
}

}  // namespace zorvi::browser
