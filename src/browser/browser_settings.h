#pragma once
// The user's browser preferences, as the front end and browser-settings.json hold them.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/command.h"
#include "platform/json.h"
#include "platform/record_reader.h"

namespace zorvi::browser {

inline constexpr std::string_view kSettingsFile = "browser-settings.json";
inline constexpr std::string_view kMkdirAppData = "mkdir app data: {}";
inline constexpr std::string_view kSerializeSettings = "serialize browser settings: {}";
inline constexpr std::string_view kWriteSettings = "write browser-settings.json: {}";

struct BrowserSettings {
  bool headless = false;
  std::string profile;
  std::string profile_consent_at;

  // Every key optional (absent takes its default); null or another type fails the whole record;
  // also read by position from [headless, profile, profileConsentAt].
  static platform::ReadResult<BrowserSettings> read_json(const platform::OrderedJson& value);
  platform::OrderedJson to_json() const;
  bool operator==(const BrowserSettings&) const = default;
};

// The file's text as a record: strict UTF-8 JSON, white space only around the value, a known key
// twice refused; any failure is an error.
platform::ReadResult<BrowserSettings> parse_browser_settings_file(std::string_view text);

// browser-settings.json in the application-data folder, or "no app data dir: {e}".
std::expected<std::filesystem::path, std::string> browser_settings_path(platform::App& app);

// The file's record, or the defaults on any failure. Read afresh on every call.
BrowserSettings load_browser_settings(const std::expected<std::filesystem::path, std::string>& path);
BrowserSettings load_browser_settings(platform::App& app);

// Creates the folder and replaces the file (temporary sibling, then rename) with all three keys.
std::expected<void, std::string> save_browser_settings(const std::expected<std::filesystem::path, std::string>& path,
                                                       const BrowserSettings& settings);

// The `settings` argument of browser_settings_set.
std::expected<BrowserSettings, std::string> parse_browser_settings_arg(const platform::CommandRequest& request);

}  // namespace zorvi::browser
