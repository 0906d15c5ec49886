/*
 * Moves the browser preferences between their JSON file and a record. Loading checks the text,
 * parses it, looks for repeated keys and then fills the record; saving makes the folder,
 * serialises and replaces the file. The path travels as a result that may hold an error: loading
 * turns that error into defaults, while saving returns it to the caller. No state is kept between
 * calls.
 */
#include "browser/browser_settings.h"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/file_util.h"
#include "base/json.h"
#include "base/strcat.h"
#include "base/utf8.h"
#include "browser/replace_file.h"
#include "platform/app_dirs.h"
#include "platform/arguments.h"

namespace zorvi::browser {

namespace fs = std::filesystem;

namespace {

// Must list the same names as read_json and to_json; a key left out here could appear twice in the
// file without being refused. The position of a name is also its index in `seen_`.
constexpr std::array<std::string_view, 3> kKeys = {"headless", "profile", "profileConsentAt"};

// Finds a known key that the top-level object holds twice; the value itself is read elsewhere.
class DuplicateKnownKey : public nlohmann::json_sax<base::OrderedJson> {
 public:
  bool duplicate = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Arrays count as levels too, so depth 1 means directly inside the outermost value. In
  // {"x":{"profile":"a"},"profile":"b"} the inner key arrives at depth 2 and is ignored, so this
  // is no duplicate.
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (kKeys[i] != k) continue;
      if (seen_[i]) duplicate = true;
      seen_[i] = true;
    }
    // Returning false ends the parse at the second copy of a key, as the answer is known by then.
    return !duplicate;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  std::array<bool, 3> seen_{};
};

}  // namespace

platform::ReadResult<BrowserSettings> BrowserSettings::read_json(const platform::Json& value) {
  using platform::Absent;
  // Built on the first call and shared by later ones; it holds only the field rules, no values.
  static const auto reader = platform::RecordReader<BrowserSettings>("BrowserSettings")
                                 .field("headless", &BrowserSettings::headless, Absent::TakeDefault)
                                 .field("profile", &BrowserSettings::profile, Absent::TakeDefault)
                                 .field("profileConsentAt", &BrowserSettings::profile_consent_at, Absent::TakeDefault);
  return reader.read(value);
}

platform::Json BrowserSettings::to_json() const {
  return platform::Json{{"headless", headless}, {"profile", profile}, {"profileConsentAt", profile_consent_at}};
}

platform::ReadResult<BrowserSettings> parse_browser_settings_file(std::string_view text) {
  // Comes before any parsing, so the JSON steps below work on valid UTF-8 only.
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  // The JSON library would skip a byte-order mark; the file's rules allow only white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
  auto value = base::parse_strict(text, false);
  if (!value) return std::unexpected(std::move(value.error()));
  // An array is read by position and has no keys to repeat, so only an object needs this check.
  if (value->is_object()) {
    DuplicateKnownKey check;
    nlohmann::json_sax<base::OrderedJson>& sax = check;
    // The parsed object holds one value per key, so a repeated key shows only when the text is
    // walked again. The return value can be ignored: the text has already parsed once, and
    // `duplicate` carries the finding.
    base::OrderedJson::sax_parse(text, &sax);
    if (check.duplicate) return std::unexpected(std::string("duplicate field"));
  }
  return BrowserSettings::read_json(*value);
}

std::expected<fs::path, std::string> browser_settings_path(platform::App& app) {
  auto dir = platform::app_data_dir(app);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kSettingsFile;
}

// An unknown folder, an unreadable file and a malformed record all look the same to the caller.
// One bad field therefore resets all three settings, not just its own.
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
    // Makes sure the parent really is a folder, so that a plain file of that name is reported as a
    // folder error and not as a failed write. A link to a folder is accepted.
    if (!ec && !fs::is_directory(path->parent_path(), ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return std::unexpected(base::fmt(kMkdirAppData, ec.message()));
  }
  // Serialised in full before the file is touched, so settings that cannot be written as JSON
  // leave the existing file as it was.
  auto text = base::to_pretty_checked(settings.to_json());
  if (!text) return std::unexpected(base::fmt(kSerializeSettings, text.error()));
  if (auto written = replace_file(*path, *text); !written) return std::unexpected(base::fmt(kWriteSettings, written.error()));
  return {};
}

std::expected<BrowserSettings, std::string> parse_browser_settings_arg(const platform::CommandRequest& request) {
  return platform::read_argument<BrowserSettings>(request, "settings");
}

}  // namespace zorvi::browser
