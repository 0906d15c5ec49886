// How a tool connection reads the OAuth error its redirect carried.
#include "accounts/connection_errors.h"

#include <gtest/gtest.h>

namespace zorvi::accounts {
namespace {

// Each row runs one code through both functions, so the declined flag and the sentence are checked
// together. The more specific reasons win over a plain denial: "access_denied org_internal"
// contains access_denied and still counts as not declined.
TEST(ConnectionErrors, SentenceForEveryKindOfCode) {
  // Twenty more than the 80 characters a sentence shows, so this row proves the cut.
  const std::string letters100(100, 'x');
  struct Case {
    std::string code;
    bool declined;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"access_denied", true, std::string(kToolDidNotFinish)},
      {"ACCESS_DENIED", true, std::string(kToolDidNotFinish)},
      {"user: access_denied by user", true, std::string(kToolDidNotFinish)},
      {"", true, std::string(kToolDidNotFinish)},
      // Nothing survives sanitising: read as declined.
      {"%%%\"<>/\xC3\xA9", true, std::string(kToolDidNotFinish)},
      {"access_denied org_internal", false, std::string(kToolNotAvailableForAccount)},
      {"APP_NOT_CONFIGURED_FOR_USER", false, std::string(kToolNotAvailableForAccount)},
      {"admin_policy_enforced", false, std::string(kToolNotAllowedByAdmin)},
      {"access_denied:admin_policy_enforced", false, std::string(kToolNotAllowedByAdmin)},
      // The policy words are found after sanitising, so a stray character does not hide them.
      {"admin_policy<_enforced", false, std::string(kToolNotAllowedByAdmin)},
      {"server_error!", false, "Couldn't connect the tool (server_error). Please try again."},
      {"Temporarily Unavailable", false, "Couldn't connect the tool (Temporarily Unavailable). Please try again."},
      {"a-b.c:d_e <script>", false, "Couldn't connect the tool (a-b.c:d_e script). Please try again."},
      {letters100, false, "Couldn't connect the tool (" + std::string(80, 'x') + "). Please try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_user_declined(c.code), c.declined);
    EXPECT_EQ(integration_error_message(c.code), c.sentence);
  }
}

// Expected values are exact strings, so both the order of the kept characters and the place of the
// cut are checked.
TEST(ConnectionErrors, SanitisingKeepsEightyAllowedCharactersInOrder) {
  struct Case {
    std::string code;
    std::string kept;
  };
  std::string mixed;
  for (int i = 0; i < 70; ++i) mixed += (i % 10 == 0) ? "\"/" : "a";  // 63 letters, 14 refused
  // Adds three "<" and two letters of two bytes each, all refused, then 20 "b". The 63 "a" leave
  // 17 places, so three "b" are cut. Cutting before filtering would keep just the 63 "a", because
  // the first 80 bytes end at the third "<".
  mixed += "<<<\xC3\xA9\xC3\xA9" + std::string(20, 'b');
  const std::vector<Case> cases = {
      {std::string(100, 'Q'), std::string(80, 'Q')},
      // Refused characters do not count towards the 80.
      {mixed, std::string(63, 'a') + std::string(17, 'b')},
      {"Mixed Case 09-._:", "Mixed Case 09-._:"},
      {"tab\tnew\nline", "tabnewline"},
      {"\"/<>%\xE2\x80\xA6", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(sanitise_error_code(c.code), c.kept);
  }
}

}  // namespace
}  // namespace zorvi::accounts
