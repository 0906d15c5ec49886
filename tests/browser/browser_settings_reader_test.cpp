// The browser settings as the record reader reads them.
#include <gtest/gtest.h>

#include "browser/browser_settings.h"
#include "platform/record_reader.h"

namespace zorvi::browser {
namespace {

using namespace ::zorvi::platform;

using platform::OrderedJson;

// All keys optional with defaults, nothing coerced, array form by position.
TEST(RecordReader, BrowserSettingsFollowTheirReadingRules) {
  using browser::BrowserSettings;
  struct Case {
    OrderedJson value;
    std::optional<BrowserSettings> read;
    std::string error;
  };
  const Case cases[] = {
      {OrderedJson::object(), BrowserSettings{}, ""},
      {OrderedJson{{"headless", true}}, BrowserSettings{true, "", ""}, ""},
      {OrderedJson{{"profile", "work"}, {"other", nullptr}}, BrowserSettings{false, "work", ""}, ""},
      {OrderedJson{{"headless", true}, {"profile", nullptr}}, std::nullopt, "invalid type: null, expected a string"},
      {OrderedJson{{"headless", "true"}}, std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {OrderedJson::array({true, "p"}), BrowserSettings{true, "p", ""}, ""},
      {OrderedJson::array(), BrowserSettings{}, ""},
      {OrderedJson::array({true, "p", "c", 4}), std::nullopt, "invalid length 4, expected fewer elements in array"},
      {OrderedJson("x"), std::nullopt, "invalid type: string \"x\", expected struct BrowserSettings"},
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
  EXPECT_EQ(BrowserSettings{}.to_json().dump(), R"({"headless":false,"profile":"","profileConsentAt":""})");
}

}  // namespace
}  // namespace zorvi::browser
