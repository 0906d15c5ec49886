/*
 * Checks a stored session from the token reply it is built from to the text that is kept and read
 * back. Replies go through the build functions, which pick members, work out the expiry and
 * fingerprint the ID token; the resulting record is serialized without that token, then parsed and
 * validated again. Parsing and validating are separate steps, and a stored text counts as usable
 * only when both succeed. Failures come back as std::expected errors whose exact sentences are
 * compared, so rewording one breaks these tests. The table tests name each row through
 * SCOPED_TRACE.
 */
#include "accounts/native_session.h"

#include <gtest/gtest.h>

#include "accounts/accounts_fixture.h"
#include "base/base64.h"

namespace zorvi::accounts {
namespace {

using base::Json;
using testing::make_jwt;

// The smallest complete stored text, in the member order the serializer uses. Several rows below
// append to it or put white space in front, so it must stay valid as it stands.
constexpr const char* kWritten =
    R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u"})";

TEST(NativeSessionText, WrittenTextReadsBackWithoutTheIdToken) {
  // The initializer goes by position: version, refresh token, ID token, fingerprint, expiry, API
  // key, uid. The refresh token holds a quote, a backslash, a line feed and a two-byte character,
  // so that escaping is tested: the first three are escaped in the text and the last is written as
  // it is.
  NativeSession s{1, "r\"\\\n\xC3\xA9", "the-id-token", "f", 5, "k", "u"};
  std::string text = serialize_native_session(s);
  EXPECT_EQ(text, "{\"version\":1,\"refresh_token\":\"r\\\"\\\\\\n\xC3\xA9\",\"id_token_fingerprint\":\"f\","
                  "\"expires_at\":5,\"firebase_api_key\":\"k\",\"uid\":\"u\"}");
  auto back = parse_native_session(text);
  ASSERT_TRUE(back) << back.error();
  // The ID token never reaches the text, so the record read back has it empty. Clearing it here
  // lets the whole records be compared.
  s.id_token.clear();
  EXPECT_EQ(*back, s);
  // A past expiry is still a valid record: freshness is decided elsewhere.
  EXPECT_TRUE(validate_native_session(*back));
}

TEST(NativeSessionText, EmptyFingerprintIsStillWritten) {
  // With no ID token and no fingerprint, the serializer still writes the fingerprint member with
  // an empty value instead of dropping it.
  NativeSession s{1, "r", "", "", 7, "k", "u"};
  EXPECT_EQ(serialize_native_session(s),
            R"({"version":1,"refresh_token":"r","id_token_fingerprint":"","expires_at":7,"firebase_api_key":"k","uid":"u"})");
}

// Whether a stored text gives a valid session (read and validated) or counts as broken.
TEST(NativeSessionText, StrictnessRules) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Numbers must be written as integers: 5.0 and 5e0 are refused although they equal 5, and
  // 9223372036854775808 is one past the largest int64. A known member given twice is refused,
  // while unknown members are skipped even when repeated. One of ID token and fingerprint must be
  // present and not empty, so a text with just the ID token is accepted although the serializer
  // doesn't write that form. The array form takes the seven values by position, in the field order
  // of the record.
  const std::vector<Case> cases = {
      {"as written", kWritten, true},
      {"trailing white space", std::string(kWritten) + " \t\r\n", true},
      {"leading white space", std::string("\n ") + kWritten, true},
      {"version 2", R"({"version":2,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u"})", false},
      {"version 256", R"({"version":256,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u"})", false},
      {"version -1", R"({"version":-1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u"})", false},
      {"version as text", R"({"version":"1","refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u"})", false},
      {"empty uid", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":""})", false},
      {"expires_at 0", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":0,"firebase_api_key":"k","uid":"u"})", false},
      {"expires_at 5.0", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5.0,"firebase_api_key":"k","uid":"u"})", false},
      {"expires_at 5e0", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5e0,"firebase_api_key":"k","uid":"u"})", false},
      {"expires_at past int64", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":9223372036854775808,"firebase_api_key":"k","uid":"u"})", false},
      {"expires_at largest int64", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":9223372036854775807,"firebase_api_key":"k","uid":"u"})", true},
      {"null refresh token", R"({"version":1,"refresh_token":null,"id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u"})", false},
      {"extra character", std::string(kWritten) + "x", false},
      {"second value", std::string(kWritten) + "{}", false},
      {"uid twice", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u","uid":"u"})", false},
      {"missing uid", R"({"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k"})", false},
      {"id token without fingerprint", R"({"version":1,"refresh_token":"r","id_token":"t","expires_at":5,"firebase_api_key":"k","uid":"u"})", true},
      {"both tokens empty", R"({"version":1,"refresh_token":"r","id_token":"","id_token_fingerprint":"","expires_at":5,"firebase_api_key":"k","uid":"u"})", false},
      {"both tokens missing", R"({"version":1,"refresh_token":"r","expires_at":5,"firebase_api_key":"k","uid":"u"})", false},
      {"unknown members skipped", R"({"extra":{"a":[1,{"b":null}],"a":2},"version":1,"refresh_token":"r","id_token_fingerprint":"f","expires_at":5,"firebase_api_key":"k","uid":"u","more":1.5,"more":true})", true},
      {"any member order", R"({"uid":"u","expires_at":5,"firebase_api_key":"k","id_token_fingerprint":"f","refresh_token":"r","version":1})", true},
      {"array form", R"([1,"r","","f",5,"k","u"])", true},
      {"array of six", R"([1,"r","","f",5,"k"])", false},
      {"array with a float", R"([1,"r","","f",5.5,"k","u"])", false},
      {"a string", R"("session")", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_native_session(c.text);
    // The && keeps a failed parse from being dereferenced. The row doesn't tell which of the two
    // steps refused the text; the failure message does, by printing "parsed" or the parse error.
    bool valid = parsed && validate_native_session(*parsed).has_value();
    EXPECT_EQ(valid, c.valid) << (parsed ? std::string("parsed") : parsed.error());
  }
}

TEST(NativeSessionText, InvalidRecordFailsWithItsSentence) {
  // The empty API key is the one bad field here; the other fields hold values that pass elsewhere
  // in these tests.
  auto r = validate_native_session(NativeSession{1, "r", "", "f", 5, "", "u"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Stored desktop session is invalid");
}

TEST(IdTokenFingerprint, IsUnpaddedUrlSafeSha256) {
  // SHA-256("abc"), base64url without padding.
  EXPECT_EQ(id_token_fingerprint("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // A SHA-256 digest is 32 bytes whatever the input length, so an empty token and one of 5000
  // bytes both give 43 characters. With padding there would be 44.
  for (std::string token : {std::string(), std::string("x"), std::string("a.b.c"), std::string(5000, 'q')}) {
    auto f = id_token_fingerprint(token);
    EXPECT_EQ(f.size(), 43u);
    EXPECT_EQ(f.find_first_of("=+/"), std::string::npos);
  }
}

TEST(JwtStringClaim, Cases) {
  // 128 bytes is the longest claim that is returned. One byte more gives no claim at all, not a
  // shortened one.
  std::string sub128(128, 's');
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> claim;
  };
  std::string payload = base::base64url_encode(Json{{"sub", "user"}}.dump());
  // The token must have exactly three parts, but just the middle one has to be readable: "." +
  // payload + "." works with both outer parts empty. The payload must be unpadded base64url of a
  // JSON object, and the claim a string that isn't empty. Every other row gives std::nullopt, with
  // no reason attached.
  const std::vector<Case> cases = {
      {"plain", make_jwt({{"sub", "user"}}), "user"},
      {"empty outer parts", "." + payload + ".", "user"},
      {"128 bytes", make_jwt({{"sub", sub128}}), sub128},
      {"129 bytes", make_jwt({{"sub", sub128 + "s"}}), std::nullopt},
      {"empty", make_jwt({{"sub", ""}}), std::nullopt},
      {"a number", make_jwt({{"sub", 5}}), std::nullopt},
      {"missing", make_jwt({{"other", "x"}}), std::nullopt},
      {"four parts", make_jwt({{"sub", "user"}}) + ".x", std::nullopt},
      {"two parts", "a." + payload, std::nullopt},
      {"padded", "a." + base::base64url_encode(std::string_view(R"({"sub":"u"})")) + "=.b", std::nullopt},
      {"standard alphabet", "a." + std::string("eyJzdWIiOiJ1In0+") + ".b", std::nullopt},
      {"payload an array", "a." + base::base64url_encode(std::string_view("[1]")) + ".b", std::nullopt},
      {"payload not JSON", "a." + base::base64url_encode(std::string_view("{")) + ".b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jwt_string_claim(c.token, "sub"), c.claim);
  }
}

TEST(BuildNativeSession, Lifetimes) {
  struct Case {
    const char* name;
    Json lifetime;
    bool ok;
  };
  // A lifetime is a whole number of seconds from 1 to 86400, given as a JSON integer or as decimal
  // text. Text may start with a plus sign, but not with a space, and may not have a fraction, even
  // ".0". The 20-digit string is too large for a 64-bit integer and must end in the same error,
  // not wrap round to a small number.
  const std::vector<Case> cases = {
      {"string", "3600", true},        {"plus sign", "+3600", true},  {"number", 3600, true},
      {"one day", 86400, true},        {"one second", 1, true},       {"zero", 0, false},
      {"negative", -5, false},         {"past a day", 86401, false},  {"fraction", 3600.5, false},
      {"string fraction", "3600.0", false}, {"leading space", " 3600", false}, {"negative string", "-5", false},
      {"huge string", "99999999999999999999", false}, {"sign only", "+", false}, {"null", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json reply{{"idToken", "t"}, {"refreshToken", "r"}, {"expiresIn", c.lifetime}};
    auto s = build_native_session(reply, "k", "u", 1000);
    if (c.ok) {
      ASSERT_TRUE(s) << s.error();
      // The expiry is the time passed in plus the lifetime: 1000 + 3600 = 4600. std::stoll also
      // reads a leading plus sign, so the "+3600" row expects the same sum.
      EXPECT_EQ(s->expires_at, 1000 + (c.lifetime.is_string() ? std::stoll(c.lifetime.get<std::string>())
                                                              : c.lifetime.get<std::int64_t>()));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "Firebase returned an invalid session lifetime.");
    }
  }
}

TEST(BuildNativeSession, MemberPrecedenceAndOrderOfChecks) {
  struct Case {
    const char* name;
    Json reply;
    std::string error;  // empty: builds
  };
  // Each value has two accepted names, and the first one hides the second as soon as it is
  // present, even when it is empty, null or malformed. That is why a good id_token doesn't rescue
  // an empty idToken. When several values are missing, the uid is reported before the ID token. A
  // reply that isn't an object is treated like one without members.
  const std::vector<Case> cases = {
      {"refresh reply form", {{"id_token", "t"}, {"refresh_token", "r"}, {"expires_in", "3600"}, {"user_id", "u"}}, ""},
      {"empty idToken hides id_token", {{"idToken", ""}, {"id_token", "t"}, {"refresh_token", "r"}, {"expires_in", 60}, {"localId", "u"}},
       "Firebase didn't return an ID token."},
      {"null refreshToken hides refresh_token", {{"idToken", "t"}, {"refreshToken", nullptr}, {"refresh_token", "r"}, {"expiresIn", 60}, {"localId", "u"}},
       "Firebase didn't return a refresh token."},
      {"bad expiresIn hides expires_in", {{"idToken", "t"}, {"refreshToken", "r"}, {"expiresIn", "x"}, {"expires_in", 60}, {"localId", "u"}},
       "Firebase returned an invalid session lifetime."},
      {"empty localId hides user_id", {{"idToken", "t"}, {"refreshToken", "r"}, {"expiresIn", 60}, {"localId", ""}, {"user_id", "u"}},
       "Firebase didn't return a user id."},
      {"uid first", Json::object(), "Firebase didn't return a user id."},
      {"then the ID token", {{"localId", "u"}}, "Firebase didn't return an ID token."},
      {"not an object", Json::array(), "Firebase didn't return a user id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session_from_token_response(c.reply, "k", 10);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->uid, "u");
      EXPECT_EQ(s->id_token_fingerprint, id_token_fingerprint("t"));
      // Just the first row builds a session, so its numbers can be fixed here: time 10 plus a
      // lifetime of 3600.
      EXPECT_EQ(s->expires_at, 3610);
      EXPECT_EQ(s->firebase_api_key, "k");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // The reply itself is good, so the empty API key is what fails, with the sentence of the record
  // validation.
  EXPECT_EQ(build_native_session(Json{{"idToken", "t"}, {"refreshToken", "r"}, {"expiresIn", 60}}, "", "u", 0).error(),
            "Stored desktop session is invalid");
}

TEST(BuildNativeSession, CustomTokenReplyTakesTheUidFromTheToken) {
  // The reply to a custom token carries no user id member in these cases, so the uid has to come
  // from the sub claim inside the ID token.
  std::string token = make_jwt({{"sub", "firebase-user"}});
  auto s = session_from_custom_token_response(Json{{"idToken", token}, {"refreshToken", "r"}, {"expiresIn", "3600"}},
                                              "k", 100);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->uid, "firebase-user");
  EXPECT_EQ(s->id_token, token);
  // "opaque" doesn't have three parts, so no claim can be read from it. The error names the
  // missing user id, not a malformed token.
  auto no_sub = session_from_custom_token_response(Json{{"idToken", "opaque"}, {"refreshToken", "r"}, {"expiresIn", 1}},
                                                   "k", 100);
  ASSERT_FALSE(no_sub);
  EXPECT_EQ(no_sub.error(), "Firebase didn't return a user id.");
  // The ID token is checked first here, the reverse of the order above, because the uid is read
  // out of it.
  auto no_token = session_from_custom_token_response(Json{{"refreshToken", "r"}}, "k", 100);
  EXPECT_EQ(no_token.error(), "Firebase didn't return an ID token.");
}

}  // namespace
}  // namespace zorvi::accounts
