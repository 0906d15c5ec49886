// The browser settings as the record reader reads them.
#include <gtest/gtest.h>

#include "browser/browser_settings.h"
#include "platform/record_reader.h"

namespace zorvi::browser {
namespace {

using namespace ::zorvi::platform;

using platform::Json;

// All keys optional with defaults, nothing coerced, array form by position.
TEST(RecordReader, BrowserSettingsFollowTheirReadingRules) {
  using browser::BrowserSettings;
  // Either read holds the expected settings, or it is empty and error holds the exact message. In
  // the successful cases error is not looked at.
  struct Case {
    Json value;
    std::optional<BrowserSettings> read;
    std::string error;
  };
  // Array elements fill headless, profile and the consent time in that order: [true, "p"] sets the
  // first two and leaves the third empty. A shorter array is fine, but a fourth element is an
  // error. An unknown key is ignored even when null, while null for a known key is refused.
  const Case cases[] = {
      {Json::object(), BrowserSettings{}, ""},
      {Json{{"headless", true}}, BrowserSettings{true, "", ""}, ""},
      {Json{{"profile", "work"}, {"other", nullptr}}, BrowserSettings{false, "work", ""}, ""},
      {Json{{"headless", true}, {"profile", nullptr}}, std::nullopt, "invalid type: null, expected a string"},
      {Json{{"headless", "true"}}, std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {Json::array({true, "p"}), BrowserSettings{true, "p", ""}, ""},
      {Json::array(), BrowserSettings{}, ""},
      {Json::array({true, "p", "c", 4}), std::nullopt, "invalid length 4, expected fewer elements in array"},
      {Json("x"), std::nullopt, "invalid type: string \"x\", expected struct BrowserSettings"},
      {nullptr, std::nullopt, "invalid type: null, expected struct BrowserSettings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = BrowserSettings::read_json(c.value);
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // Compared as text, so the key order counts, and defaults must be written out rather than left
  // off.
  EXPECT_EQ(BrowserSettings{}.to_json().dump(), R"({"headless":false,"profile":"","profileConsentAt":""})");
}

}  // namespace
}  // namespace zorvi::browser
