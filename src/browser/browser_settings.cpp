#include "browser/browser_settings.h"

namespace zorvi::browser {

platform::ReadResult<BrowserSettings> BrowserSettings::read_json(const platform::Json& value) {
  using platform::Absent;
  static const auto reader = platform::RecordReader<BrowserSettings>("BrowserSettings")
                                 .field("headless", &BrowserSettings::headless, Absent::TakeDefault)
                                 .field("profile", &BrowserSettings::profile, Absent::TakeDefault)
                                 .field("profileConsentAt", &BrowserSettings::profile_consent_at, Absent::TakeDefault);
  return reader.read(value);
}

platform::Json BrowserSettings::to_json() const {
  return platform::Json{{"headless", headless}, {"profile", profile}, {"profileConsentAt", profile_consent_at}};
}

}  // namespace zorvi::browser
