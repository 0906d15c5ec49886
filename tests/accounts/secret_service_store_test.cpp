// The desktop credential store against a real Secret Service. CTest runs this suite inside a
// private D-Bus session with an unlocked gnome-keyring (with_secret_service.sh); anywhere else
// it is skipped.
#include <gtest/gtest.h>

#include <cstdlib>

#include "accounts/session_store.h"
#include "platform/credential_store.h"
#ifdef ZORVI_HAVE_DESKTOP
#include "platform/desktop/secret_service_store.h"
#endif

namespace zorvi::accounts {
namespace {

// Gives each test a store on the real service. When SetUp skips, the test body doesn't run, so the
// tests may use the store without checking it for null.
class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZORVI_HAVE_DESKTOP
    // GTEST_SKIP returns from SetUp, so in a build without the desktop backend nothing after this
    // line runs.
    GTEST_SKIP() << "built without the desktop backend";
#endif
    const char* flag = std::getenv("ZORVI_SECRET_SERVICE_TEST");
    // The flag must be exactly "1". It is checked for null first, since a string_view can't be
    // made from a null pointer.
    if (!flag || std::string_view(flag) != "1") GTEST_SKIP() << "needs a private Secret Service (with_secret_service.sh)";
#ifdef ZORVI_HAVE_DESKTOP
    store = platform::desktop::make_secret_service_store();
#endif
  }
  std::shared_ptr<platform::CredentialStore> store;
};

TEST_F(SecretServiceStore, SessionRoundTrip) {
  // Clears what an earlier run may have left, so that the next read really tests a missing entry.
  delete_native_session(*store);
  auto none = read_native_session(*store);
  ASSERT_TRUE(none) << session_error_message(none.error());
  // A missing session is not an error: the read succeeds and holds an empty optional.
  EXPECT_FALSE(*none);

  NativeSession s{1, "refresh-\xC3\xA9", "id-token", id_token_fingerprint("id-token"), 1'900'000'000, "web-key", "uid-1"};
  auto written = write_native_session(*store, s);
  ASSERT_TRUE(written) << written.error();
  auto back = read_native_session(*store);
  ASSERT_TRUE(back && *back);
  // The ID token isn't stored, just its fingerprint, so it is cleared before comparing.
  s.id_token.clear();
  EXPECT_EQ(**back, s);

  // Replacing keeps one entry with the new text.
  s.refresh_token = "refresh-2";
  ASSERT_TRUE(write_native_session(*store, s));
  EXPECT_EQ(read_native_session(*store).value()->refresh_token, "refresh-2");

  NativeSession too_long = s;
  // In UTF-16 each of the 1300 letters takes two bytes, so the token alone needs 2600, over the
  // limit of 2560 before the other members are counted.
  too_long.refresh_token = std::string(1300, 'r');
  auto refused = write_native_session(*store, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Keychain write failed: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  // A refused write must leave the earlier entry as it was.
  EXPECT_EQ(read_native_session(*store).value()->refresh_token, "refresh-2");

  delete_native_session(*store);
  EXPECT_FALSE(read_native_session(*store).value());
  delete_native_session(*store);  // missing: no failure
}

TEST_F(SecretServiceStore, EntriesAreSeparateByName) {
  // The entries differ in either the service or the name, so a store that looked at just one of
  // the two would mix them up.
  ASSERT_TRUE(store->write("ai.kandro.desktop", "api_key", "api_legacy"));
  ASSERT_TRUE(store->write("ai.kandro.desktop", "firebase_session_v1", "session"));
  ASSERT_TRUE(store->write("another.service", "api_key", "other"));
  EXPECT_EQ(read_legacy_api_key(*store), "api_legacy");
  delete_legacy_api_key(*store);
  // Deleting the legacy key must remove that entry alone; the two reads that follow show that its
  // neighbours are still there.
  EXPECT_FALSE(read_legacy_api_key(*store));
  EXPECT_EQ(store->read("ai.kandro.desktop", "firebase_session_v1").value(), "session");
  EXPECT_EQ(store->read("another.service", "api_key").value(), "other");
  // Removes the remaining entries so that they don't stay in the keyring after the test.
  ASSERT_TRUE(store->remove("ai.kandro.desktop", "firebase_session_v1"));
  ASSERT_TRUE(store->remove("another.service", "api_key"));
}

}  // namespace
}  // namespace zorvi::accounts
