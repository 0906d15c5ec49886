/*
 * Exercises the storage layer for the native session and the legacy API key against an in-memory
 * credential store. Tests either write through the store functions or plant raw text with put,
 * then compare the typed result and often the text left behind as well. Failures are armed with
 * fail_next, which picks the operation and stage that breaks. The last test uses the memory store
 * alone, without the session code.
 */
#include "accounts/session_store.h"

#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"

namespace zorvi::accounts {
namespace {

using platform::CredentialError;
using Op = platform::headless::MemoryCredentialStore::Operation;

class SessionStoreTest : public testing::AccountsTest {};

TEST_F(SessionStoreTest, WriteThenReadRoundTrips) {
  NativeSession s = session("u", "r", "id");
  ASSERT_TRUE(write_native_session(*store, s));
  auto back = read_native_session(*store);
  // Two layers are unwrapped here: the outer one says whether the read worked, the inner one
  // whether an entry existed.
  ASSERT_TRUE(back && *back);
  s.id_token.clear();  // never stored
  EXPECT_EQ(**back, s);
  EXPECT_EQ(stored_text()->find("\"id_token\""), std::string::npos);
}

TEST_F(SessionStoreTest, NothingStoredIsNoSession) {
  auto r = read_native_session(*store);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(SessionStoreTest, BrokenEntryIsExpiredAndStays) {
  // Well-formed JSON that lacks the session fields must come back as an expired session, not as an
  // absent one, and the read must leave the entry alone.
  store->put("ai.kandro.desktop", "firebase_session_v1", "{\"version\":1}");
  auto r = read_native_session(*store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::expired());
  EXPECT_EQ(stored_text(), "{\"version\":1}");
}

TEST_F(SessionStoreTest, StoreFailuresCarryTheirStage) {
  struct Case {
    const char* name;
    Op op;
    CredentialError::Stage stage;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"read, open", Op::Read, CredentialError::Stage::Open, "Keychain init failed: no bus"},
      {"read, access", Op::Read, CredentialError::Stage::Access, "Keychain read failed: no bus"},
      {"write, open", Op::Write, CredentialError::Stage::Open, "Keychain init failed: no bus"},
      {"write, access", Op::Write, CredentialError::Stage::Access, "Keychain write failed: no bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arms one failure for the call that follows, so it has to be set again in each pass.
    store->fail_next(c.op, CredentialError{c.stage, "no bus"});
    if (c.op == Op::Read) {
      auto r = read_native_session(*store);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), SessionError::other(c.expected));
    } else {
      auto r = write_native_session(*store, session());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(SessionStoreTest, TooLongTextIsRefusedAndTheOldEntryStays) {
  NativeSession old = session("u", "old-refresh");
  ASSERT_TRUE(write_native_session(*store, old));
  std::string before = *stored_text();

  // Exactly at the limit is fine.
  NativeSession fits = old;
  // Serializing with an empty token measures the fixed part. Each 'r' then adds one character, so
  // 1280 - base of them reach exactly 1280 characters, which is 2560 bytes in UTF-16.
  fits.refresh_token.clear();
  std::size_t base = serialize_native_session(fits).size();
  fits.refresh_token = std::string(1280 - base, 'r');
  ASSERT_EQ(serialize_native_session(fits).size(), 1280u);
  ASSERT_TRUE(write_native_session(*store, fits));

  // One character outside the BMP counts two UTF-16 units although the text is shorter in bytes.
  NativeSession too_long = fits;
  too_long.refresh_token = std::string(1280 - base - 1, 'r') + "\xF0\x9F\x94\x91";
  // The store holds `fits` at this point. Putting `old` back makes the final comparison with
  // `before` meaningful.
  ASSERT_TRUE(write_native_session(*store, old));
  auto r = write_native_session(*store, too_long);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Keychain write failed: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(*stored_text(), before);
}

TEST_F(SessionStoreTest, StoredTextThatIsNotUtf8) {
  // The byte 0xFF never occurs in UTF-8. Such an entry is reported as a read failure, unlike the
  // expired result for broken JSON.
  store->put("ai.kandro.desktop", "firebase_session_v1", "\xFF\xFE");
  auto r = read_native_session(*store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SessionError::other("Keychain read failed: Data is not UTF-8 encoded"));
}

TEST_F(SessionStoreTest, LegacyKeyReadsAndDeletesQuietly) {
  // A missing entry, an empty one and a failed read all look the same to the caller: no key.
  EXPECT_FALSE(read_legacy_api_key(*store));
  put_legacy_key("");
  EXPECT_FALSE(read_legacy_api_key(*store));
  put_legacy_key("api_0123456789abcdef");
  EXPECT_EQ(read_legacy_api_key(*store), "api_0123456789abcdef");
  store->fail_next(Op::Read, CredentialError{CredentialError::Stage::Access, "x"});
  EXPECT_FALSE(read_legacy_api_key(*store));
  store->fail_next(Op::Remove, CredentialError{CredentialError::Stage::Access, "x"});
  delete_legacy_api_key(*store);  // ignored
  EXPECT_TRUE(read_legacy_api_key(*store));
  delete_legacy_api_key(*store);
  EXPECT_FALSE(read_legacy_api_key(*store));
  delete_legacy_api_key(*store);  // a missing entry is fine too
}

TEST(CredentialStoreFactory, HeadlessBackendKeepsEntriesInMemory) {
  auto store = std::make_shared<platform::headless::MemoryCredentialStore>();
  ASSERT_TRUE(store->write("svc", "entry", "secret"));
  EXPECT_EQ(store->read("svc", "entry").value(), "secret");
  // A missing entry is a successful read with an empty optional, not an error.
  EXPECT_EQ(store->read("svc", "other").value(), std::nullopt);
  ASSERT_TRUE(store->remove("svc", "entry"));
  EXPECT_EQ(store->read("svc", "entry").value(), std::nullopt);
}

}  // namespace
}  // namespace zorvi::accounts
