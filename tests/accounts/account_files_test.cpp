/*
 * Checks how the email and profile files of an account folder are written, read and removed, and
 * what the small helpers of the authentication service return. The file tests go through the state
 * built by the fixture, then look at the bytes and permission bits on disk instead of asking the
 * same object again. The service tests are plain TESTs that compare returned values, so they need
 * neither the folder nor the fakes.
 */
#include "accounts/account_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/accounts_fixture.h"
#include "accounts/auth_service.h"
#include "support/file_size_limit.h"

namespace zorvi::accounts {
namespace {

using base::Json;

class AccountFilesTest : public testing::AccountsTest {
 protected:
  const AccountFiles& files() { return state->files(); }
  // Permission bits only; the mask drops the file type. A file that can't be examined gives 0, so
  // a missing file fails the comparison with 0600 instead of passing unnoticed.
  unsigned mode(std::string_view name) {
    struct stat st {};
    if (::stat(file(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
};

TEST_F(AccountFilesTest, StoredEmailReads) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"padded", "  a@b.co\r\n", "a@b.co"},
      {"unicode blanks", "\xE3\x80\x80" "a@b.co\xC2\xA0", "a@b.co"},
      {"only white space", " \n\t", std::nullopt},
      {"empty", "", std::nullopt},
      {"invalid UTF-8", "a\xFF@b.co", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file, so "missing" doesn't read what the case before it left.
    files().delete_stored_email();
    if (c.content) write_file("email", *c.content);
    EXPECT_EQ(files().read_stored_email(), c.expected);
  }
}

TEST_F(AccountFilesTest, EmailIsWrittenExactlyAndPrivately) {
  // The blanks are kept on disk; trimming belongs to the read side, as the padded case above
  // shows.
  files().write_stored_email(" a@b.co ");
  EXPECT_EQ(read("email"), " a@b.co ");
  EXPECT_EQ(mode("email"), 0600u);
  // Replacing an older, world-readable file leaves a private one.
  ::chmod(file("email").c_str(), 0644);
  files().write_stored_email("c@d.co");
  EXPECT_EQ(read("email"), "c@d.co");
  EXPECT_EQ(mode("email"), 0600u);
  // A write that fails keeps what the file held, quietly.
  {
    // The inner block ends the limit's lifetime before the checks below run.
    testsupport::FileSizeLimit full(1);
    files().write_stored_email("e@f.co");
  }
  EXPECT_EQ(read("email"), "c@d.co");
  // Nothing but the file is left behind in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder_)) ++entries;
  // Two writes that succeeded and one that failed lead here, so a count of 1 shows that none of
  // them left a temporary file.
  EXPECT_EQ(entries, 1u);
  files().delete_stored_email();
  EXPECT_FALSE(exists("email"));
  files().delete_stored_email();  // missing: fine
}

TEST_F(AccountFilesTest, ProfileIsWrittenSortedAndCompact) {
  // The keys go in as ownerUid, avatarUrl and are expected the other way round, which is what
  // shows the sorting. The two bytes of the accented letter must come out raw, not as an escape.
  Json profile = Json::object();
  profile["ownerUid"] = "u";
  profile["avatarUrl"] = "https://p/\xC3\xA9";
  files().write_profile_cache(profile);
  EXPECT_EQ(read("profile.json"), "{\"avatarUrl\":\"https://p/\xC3\xA9\",\"ownerUid\":\"u\"}");
  EXPECT_EQ(mode("profile.json"), 0600u);
}

TEST_F(AccountFilesTest, ProfileIsGivenOnlyToItsOwner) {
  struct Case {
    const char* name;
    std::string content;
    std::string uid;
    bool given;
  };
  // The owner must be a JSON string, equal to the uid and not empty. Equality alone isn't enough:
  // an empty owner matches an empty uid and is still refused, and the number 5 isn't turned into
  // "5".
  const std::vector<Case> cases = {
      {"owner", R"({"ownerUid":"u","x":1})", "u", true},
      {"another user", R"({"ownerUid":"v"})", "u", false},
      {"empty uid and empty owner", R"({"ownerUid":""})", "", false},
      {"owner as a number", R"({"ownerUid":5})", "5", false},
      {"no owner", R"({"x":1})", "u", false},
      {"an array", R"([{"ownerUid":"u"}])", "u", false},
      {"white space around", " {\"ownerUid\":\"u\"}\n", "u", true},
      {"not JSON", R"({"ownerUid":"u")", "u", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("profile.json", c.content);
    EXPECT_EQ(files().read_profile_cache(c.uid).has_value(), c.given);
    EXPECT_EQ(read("profile.json"), c.content);  // a refused file stays as it is
  }
}

TEST_F(AccountFilesTest, WithoutAFolderNothingHappens) {
  // With no folder the writes and the delete must return quietly, and the reads must answer as if
  // nothing were stored.
  AccountFiles none(std::nullopt);
  none.write_stored_email("a@b.co");
  none.write_profile_cache(Json{{"ownerUid", "u"}});
  EXPECT_FALSE(none.read_stored_email());
  EXPECT_FALSE(none.read_profile_cache("u"));
  none.delete_profile_cache();
}

TEST(AuthService, StatusErrorMessage) {
  // 429 has its own sentence and 500 to 599 share one; 499 and 600 pin both ends of that range.
  // Other statuses get the caller's fallback.
  const std::vector<std::pair<int, std::string>> cases = {
      {429, "Too many attempts. Wait a minute and try again."},
      {500, "Zorvi is having trouble right now. Try again in a moment."},
      {599, "Zorvi is having trouble right now. Try again in a moment."},
      {499, "fallback"}, {600, "fallback"}, {401, "fallback"}, {403, "fallback"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(status_error_message(status, "fallback"), text);
  }
}

TEST(AuthService, EmailDomain) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Jo@Example.COM \n", "example.com"},
      {"a@b@corp.io", "corp.io"},
      {"@corp.io", std::nullopt},
      {"jo@", std::nullopt},
      {"jo@localhost", std::nullopt},
      {"jo@my_corp.io", std::nullopt},
      {"jo@m\xC3\xBCller.de", std::nullopt},
      {"jo@...", "..."},
      {"no-at-sign", std::nullopt},
  };
  for (const auto& [address, domain] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(email_domain(address), domain);
  }
}

TEST(AuthService, SsoDesktopUrl) {
  // The values are percent-encoded: + becomes %2B, / becomes %2F and a blank becomes %20 rather
  // than +. The characters ~_.- stay as they are.
  EXPECT_EQ(sso_desktop_url(false, "corp.io", 51234, "a+b/c"),
            "https://admin.kandro.ai/sso/desktop?domain=corp.io&port=51234&state=a%2Bb%2Fc");
  EXPECT_EQ(sso_desktop_url(true, "a b", 7, "~_.-"),
            "https://admin.dev.kandro.ai/sso/desktop?domain=a%20b&port=7&state=~_.-");
}

TEST(AuthService, BasesAndClientHeader) {
  EXPECT_EQ(auth_base_url(false), "https://auth.kandro.ai");
  EXPECT_EQ(auth_base_url(true), "https://auth.dev.kandro.ai");
  // The version is spelled out here and again in the logout test below, so a change to it touches
  // both.
  EXPECT_EQ(client_header_value(), "desktop/0.88.17");
}

TEST(AuthService, SessionLogoutRequest) {
  base::HttpClient client;
  for (bool all : {false, true}) {
    SCOPED_TRACE(all);
    auto r = post_session_logout(client, "tok", "https://auth.kandro.ai", all);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->url, "https://auth.kandro.ai/auth/session/logout");
    EXPECT_EQ(r->headers.get("Authorization"), "Bearer tok");
    EXPECT_EQ(r->headers.get("X-Zorvi-Client"), "desktop/0.88.17");
    EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
    EXPECT_EQ(r->body, all ? R"({"scope":"all"})" : R"({"scope":"current"})");
  }
  // A line break in the token would end the Authorization header and begin another one, so no
  // request may come back.
  EXPECT_FALSE(post_session_logout(client, "tok\r\nX: y", "https://auth.kandro.ai", false));
}

}  // namespace
}  // namespace zorvi::accounts
