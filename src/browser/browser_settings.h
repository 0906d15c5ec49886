#pragma once
// The user's browser preferences, as the front end and browser-settings.json hold them.
#include <string>

#include "platform/json.h"
#include "platform/record_reader.h"

namespace zorvi::browser {

struct BrowserSettings {
  bool headless = false;
  std::string profile;
  std::string profile_consent_at;

  // Every key optional (absent takes its default); null or another type fails the whole record;
  // also read by position from [headless, profile, profileConsentAt].
  static platform::ReadResult<BrowserSettings> read_json(const platform::Json& value);
  platform::Json to_json() const;
  bool operator==(const BrowserSettings&) const = default;
};

}  // namespace zorvi::browser
