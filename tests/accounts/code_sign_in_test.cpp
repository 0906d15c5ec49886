// Code and sign-in-link sign-in: the service's refusals, the request bodies, and the commands
// end to end against the fake authentication and Firebase services.
#include <gtest/gtest.h>

#include "accounts/command_call.h"
#include "accounts/code_sign_in.h"
#include "accounts/session_store.h"

namespace zorvi::accounts {
namespace {

using platform::OrderedJson;
using testing::Answer;
using testing::FakeResponse;
using testing::kDevAuthHost;
using testing::kIdentityToolkitHost;
using testing::kProdAuthHost;
using testing::make_jwt;

// The tests below compare these sentences in full, both from the sentence functions and as the
// error value of a command, so a change of wording in the code needs the same change here.
const std::string kSso = "Your organization requires single sign-on. Sign in with SSO instead.";
const std::string kEmailNotSent = "We couldn't send the code. Double-check your email and try again.";
const std::string kNumberNotSent = "We couldn't send the code. Double-check your number and try again.";
const std::string kRegion = "WhatsApp codes aren't available for this number's country yet. Sign in with email instead.";
const std::string kTooMany = "Too many attempts. Wait a minute and try again.";
const std::string kTrouble = "Zorvi is having trouble right now. Try again in a moment.";
const std::string kUnreachable = "Couldn't reach Zorvi. Check your connection and try again.";

// The check needs status 403 together with either the exact code SSO_REQUIRED or a message holding
// SSO as a separate word in capitals. Neither a 401 with the right code nor a lower-case code is
// enough.
TEST(CodeSignIn, SsoRequired) {
  struct Case {
    int status;
    const char* reply;
    bool expected;
  };
  const std::vector<Case> cases = {
      {403, R"({"code":"SSO_REQUIRED","message":"whatever"})", true},
      {401, R"({"code":"SSO_REQUIRED"})", false},
      {403, R"({"code":"sso_required"})", false},
      {403, R"({"message":"Use SSO to sign in"})", true},
      {403, R"({"message":"SSO"})", true},
      {403, R"({"message":"Sign in with SSO."})", true},
      {403, R"({"message":"company-SSO_only"})", true},
      {403, R"({"message":"caf\u00e9SSO\u00e9"})", true},  // non-ASCII separates words
      {403, R"({"message":"use sso"})", false},
      {403, R"({"message":"SSOs only"})", false},
      {403, R"({"message":"SSO2"})", false},
      {403, R"({"message":5})", false},
      {403, R"(["SSO"])", false},
      {403, "null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(is_sso_required(c.status, OrderedJson::parse(c.reply)), c.expected);
  }
}

// The sentence depends on the status, the channel and sometimes the body. Statuses 429 and 5xx
// read the same for both channels, and other failures fall back to the channel's own "couldn't
// send" sentence.
TEST(CodeSignIn, SendFailureSentences) {
  struct Case {
    int status;
    bool whatsapp;
    const char* reply;
    std::string expected;
  };
  // A bare 403 means single sign-on for WhatsApp, but for email the body has to say so. The region
  // sentence comes from the message in any letter case: "Unsupported REGION" selects it, while
  // "region" in the code member or a numeric message falls back to kNumberNotSent.
  const std::vector<Case> cases = {
      {403, false, R"({"code":"SSO_REQUIRED"})", kSso},
      {403, false, "null", kEmailNotSent},
      {403, false, R"({"message":"sso"})", kEmailNotSent},
      {429, false, "null", kTooMany},
      {503, false, "null", kTrouble},
      {404, false, "null", kEmailNotSent},
      {400, true, R"({"message":"Unsupported REGION"})", kRegion},
      {400, true, R"({"code":"region","message":"bad"})", kNumberNotSent},
      {400, true, R"({"message":7})", kNumberNotSent},
      {403, true, "null", kSso},
      {429, true, "null", kTooMany},
      {500, true, "null", kTrouble},
      {404, true, "null", kNumberNotSent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.whatsapp ? " whatsapp " : " email ") + c.reply);
    EXPECT_EQ(otp_send_failure(c.status, c.whatsapp, OrderedJson::parse(c.reply)), c.expected);
  }
  // A sign-in link request follows the email rule for 403: the body must mention SSO, and a JSON
  // null, passed here as nullptr, gives the general sentence.
  EXPECT_EQ(magic_link_request_failure(403, OrderedJson::parse(R"({"message":"SSO"})")), kSso);
  EXPECT_EQ(magic_link_request_failure(403, nullptr),
            "We couldn't send the sign-in link. Double-check your email and try again.");
  EXPECT_EQ(magic_link_request_failure(429, nullptr), kTooMany);
  // Each verification has its own status for a rejected secret, 401 for a code and 410 for a link.
  // A 401 for a link is therefore just a general failure, and the two must not share one mapping.
  EXPECT_EQ(otp_verify_failure(401), "That code didn't work. Check it or request a new one.");
  EXPECT_EQ(otp_verify_failure(404), "Sign-in failed. Try again.");
  EXPECT_EQ(otp_verify_failure(503), kTrouble);
  EXPECT_EQ(magic_link_verify_failure(410), "That sign-in link is invalid or has expired. Request a new one.");
  EXPECT_EQ(magic_link_verify_failure(401), "Sign-in failed. Try again.");
}

// A top-level signInToken wins over both token and data.signInToken. A candidate that is not a
// string is passed over, and a reply without any string candidate gives nullopt.
TEST(CodeSignIn, SignInTokenLookup) {
  struct Case {
    const char* reply;
    std::optional<std::string> expected;
  };
  // In the first case signInToken is the number 1, so the search moves on and returns "t". An
  // empty string still counts as found: the fourth case returns "" and does not go on to "t".
  const std::vector<Case> cases = {
      {R"({"signInToken":1,"token":"t"})", "t"},
      {R"({"data":{"signInToken":"d"}})", "d"},
      {R"({"signInToken":"s","token":"t","data":{"signInToken":"d"}})", "s"},
      {R"({"signInToken":"","token":"t"})", ""},
      {R"({"token":{},"data":{"signInToken":2}})", std::nullopt},
      {R"({"data":"x"})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(find_sign_in_token(OrderedJson::parse(c.reply)), c.expected);
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>> emails = {
      {R"({"emailAddresses":[{"address":"a@b.c"},{"address":"d@e.f"}]})", "a@b.c"},
      {R"({"emailAddresses":[{"address":3}]})", std::nullopt},
      // The pointer's "0" names an object's member "0" as well as an array's first element.
      {R"({"emailAddresses":{"0":{"address":"a"}}})", "a"},
      {R"({"emailAddresses":{"1":{"address":"a"}}})", std::nullopt},
      {R"({"emailAddresses":[]})", std::nullopt},
      {R"({"emailAddresses":"a@b.c"})", std::nullopt},
      {R"({"emailAddresses":[{"address":{"0":"a"}}]})", std::nullopt},
      {R"(["a@b.c"])", std::nullopt},
  };
  for (const auto& [reply, expected] : emails) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(magic_link_email(OrderedJson::parse(reply)), expected);
  }
}

// Sets the JSON content type and serialises the body. Cases that need an unreadable or empty reply
// build FakeResponse directly instead.
FakeResponse json_reply(int status, const OrderedJson& body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

class CodeSignInCommandsTest : public testing::AccountsCommandsTest {
 protected:
  // The service's verification answers `reply`; Firebase turns the sign-in token into a session.
  std::string answer_sign_in(const std::string& host, const std::string& path, FakeResponse reply,
                             const std::string& uid = "new-uid") {
    // Three routes cover the whole chain: the code or link is verified on the chosen host, the
    // sign-in token is exchanged at Firebase, and the profile is fetched from the same host as the
    // verification.
    fakes.route(host, "POST", path, std::move(reply));
    // The uid travels in the token's sub claim, and tests expect to find it in the command's
    // answer and in the stored session.
    std::string id_token = make_jwt({{"sub", uid}});
    fakes.route(kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken",
                json_reply(200, {{"idToken", id_token}, {"refreshToken", "r-new"}, {"expiresIn", "3600"}}));
    // The profile carries a name but no address, so an address found in the email file afterwards
    // must have come from the sign-in itself.
    fakes.route(host, "GET", "/profile", json_reply(200, {{"name", "N"}}));
    return id_token;
  }
};

// Bodies are compared as text, so the order of members matters as well as their values. The
// expected strings list them alphabetically.
TEST_F(CodeSignInCommandsTest, SendOtpBodies) {
  struct Case {
    const char* name;
    OrderedJson args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"email, empty number", {{"email", " A@x.io"}, {"whatsapp", ""}, {"dev", false}},
       R"({"email":" A@x.io","type":"email"})"},
      {"both", {{"email", "a@x.io"}, {"whatsapp", "+1 555"}, {"dev", false}},
       R"({"type":"whatsapp","whatsapp":"+1 555"})"},
      {"neither", {{"email", nullptr}, {"dev", false}}, R"({"email":"","type":"email"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting for each case keeps the count of sent requests below at one.
    fakes.reset();
    // A 204 without a body must be enough for success, and the command then answers with JSON
    // null.
    fakes.route(kProdAuthHost, "POST", "/otp", FakeResponse{204, {}, ""});
    Answer a = call("auth_send_otp", c.args);
    EXPECT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, OrderedJson(nullptr));
    auto sent = fakes.requests_to(kProdAuthHost, "POST", "/otp");
    // This has to be an ASSERT, because the lines below index sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // Comparing with nullopt checks that the header is absent, not merely empty.
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(sent[0].header("X-Zorvi-Client"), std::nullopt);
  }
}

// With dev set to true the routes sit on the development host, so these cases also check that the
// flag picks the host.
TEST_F(CodeSignInCommandsTest, RequestFailuresAndArguments) {
  struct Case {
    const char* command;
    OrderedJson args;
    std::string path;
    FakeResponse reply;
    std::string error;
  };
  // A body that is not JSON is handled like null: the same "<html>" 403 gives kEmailNotSent for an
  // email and kSso for a number. A dropped connection has no status at all and gets the
  // unreachable sentence.
  const std::vector<Case> cases = {
      {"auth_send_otp", {{"email", "a@x.io"}, {"dev", true}}, "/otp",
       json_reply(403, {{"message", "Sign in with SSO."}}), kSso},
      {"auth_send_otp", {{"email", "a@x.io"}, {"dev", true}}, "/otp", FakeResponse{403, {}, "<html>"}, kEmailNotSent},
      {"auth_send_otp", {{"whatsapp", "+1"}, {"dev", true}}, "/otp",
       json_reply(400, {{"message", "Not in your Region"}}), kRegion},
      {"auth_send_otp", {{"whatsapp", "+1"}, {"dev", true}}, "/otp", FakeResponse{403, {}, "<html>"}, kSso},
      {"auth_send_otp", {{"whatsapp", "+1"}, {"dev", true}}, "/otp", FakeResponse{.drop_connection = true},
       kUnreachable},
      {"auth_request_magic_link", {{"email", "a@x.io"}, {"source", "web"}, {"dev", true}}, "/auth/magic-link",
       json_reply(403, {{"code", "SSO_REQUIRED"}}), kSso},
      {"auth_request_magic_link", {{"email", "a@x.io"}, {"source", "web"}, {"dev", true}}, "/auth/magic-link",
       FakeResponse{502, {}, ""}, kTrouble},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    fakes.reset();
    fakes.route(kDevAuthHost, "POST", c.path, c.reply);
    Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, OrderedJson(c.error));
  }

  fakes.reset();
  // The body of a successful reply is not parsed, so plain text does no harm here.
  fakes.route(kDevAuthHost, "POST", "/auth/magic-link", FakeResponse{200, {}, "ignored"});
  EXPECT_TRUE(call("auth_request_magic_link", {{"email", "a@x.io"}, {"source", "web"}, {"dev", true}}).ok);
  // The dev flag chooses the host and stays out of the body.
  EXPECT_EQ(fakes.requests().at(0).body, R"({"email":"a@x.io","source":"web"})");

  // Argument errors are answered before anything is sent.
  fakes.reset();
  // The four calls lack dev, give email as a number, lack firebaseApiKey and give dev as a string.
  // A failed answer alone would not tell an argument error from a failed request, so the request
  // log must be empty too.
  EXPECT_FALSE(call("auth_send_otp", {{"email", "a@x.io"}}).ok);
  EXPECT_FALSE(call("auth_send_otp", {{"email", 5}, {"dev", false}}).ok);
  EXPECT_FALSE(call("auth_login", {{"email", "a@x.io"}, {"otp", "1"}, {"dev", false}}).ok);
  EXPECT_FALSE(call("auth_magic_link", {{"token", "t"}, {"firebaseApiKey", "k"}, {"dev", "no"}}).ok);
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(CodeSignInCommandsTest, EmailCodeSignInRemembersTheAddress) {
  // The returned id token is kept because the command must hand exactly this value back as apiKey.
  std::string id_token = answer_sign_in(kProdAuthHost, "/otp/verify", json_reply(200, {{"signInToken", "sit-1"}}));
  Answer a = call("auth_login", {{"email", "A@x.io"}, {"otp", "123456"}, {"firebaseApiKey", "fk"}, {"dev", false}});
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(a.value, OrderedJson({{"apiKey", id_token}, {"uid", "new-uid"}}));
  // The otp argument is sent under the name pin.
  EXPECT_EQ(fakes.requests_to(kProdAuthHost, "POST", "/otp/verify").at(0).body,
            R"({"email":"A@x.io","pin":"123456","type":"email"})");
  // The token found in the verification reply, "sit-1", must reach Firebase unchanged.
  EXPECT_EQ(fakes.requests_to(kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken").at(0).body,
            R"({"returnSecureToken":true,"token":"sit-1"})");
  // The stored text is optional, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(stored_text());
  EXPECT_EQ(parse_native_session(*stored_text())->uid, "new-uid");
  EXPECT_EQ(read("email"), "A@x.io");
}

TEST_F(CodeSignInCommandsTest, WhatsAppCodeSignInHandsOnNoAddress) {
  // The numeric signInToken makes the lookup fall through to "tok", which the exchange body below
  // confirms.
  answer_sign_in(kProdAuthHost, "/otp/verify", json_reply(200, {{"signInToken", 1}, {"token", "tok"}}));
  // An address from an earlier sign-in is planted first, so the final check shows that it gets
  // removed. The email argument is not remembered either, because the number was what signed the
  // user in.
  write_file("email", "old@x.io");
  Answer a = call("auth_login", {{"email", "a@x.io"}, {"whatsapp", "+1"}, {"otp", "1"}, {"firebaseApiKey", "fk"},
                                 {"dev", false}});
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(fakes.requests_to(kProdAuthHost, "POST", "/otp/verify").at(0).body,
            R"({"pin":"1","type":"whatsapp","whatsapp":"+1"})");
  EXPECT_EQ(fakes.requests_to(kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken").at(0).body,
            R"({"returnSecureToken":true,"token":"tok"})");
  EXPECT_FALSE(exists("email"));  // the profile named none either
}

TEST_F(CodeSignInCommandsTest, MagicLinkSignIn) {
  // The token sits under data here, and the extra braces make emailAddresses an array with one
  // object. The address to remember comes from this reply, as the command takes no email argument.
  answer_sign_in(kDevAuthHost, "/auth/magic-link/verify",
                 json_reply(200, {{"data", {{"signInToken", "d"}}}, {"emailAddresses", {{{"address", "m@x.io"}}}}}));
  Answer a = call("auth_magic_link", {{"token", "link-token"}, {"firebaseApiKey", "fk"}, {"dev", true}});
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(fakes.requests_to(kDevAuthHost, "POST", "/auth/magic-link/verify").at(0).body, R"({"token":"link-token"})");
  EXPECT_EQ(read("email"), "m@x.io");

  fakes.reset();
  answer_sign_in(kDevAuthHost, "/auth/magic-link/verify",
                 json_reply(200, {{"token", "t"}, {"emailAddresses", {{{"address", 9}}}}}), "uid-2");
  a = call("auth_magic_link", {{"token", "link-token"}, {"firebaseApiKey", "fk"}, {"dev", true}});
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(a.value["uid"], "uid-2");
  EXPECT_FALSE(exists("email"));
}

TEST_F(CodeSignInCommandsTest, FailedVerificationsStoreNothing) {
  NativeSession old = session();
  store_session(old);
  write_file("email", "old@x.io");
  // The text is copied before any command runs, so later checks can show that the stored session
  // has not changed by a single byte.
  const std::string old_text = *stored_text();
  struct Case {
    const char* command;
    FakeResponse reply;
    std::string error;
  };
  // The status is judged before the body: the 401 fails although its reply contains a token. With
  // status 200, HTML or an empty body is an unexpected response, while readable JSON without a
  // usable token has its own sentence. A token under data.token is not looked up, so that case
  // belongs to the latter.
  const std::vector<Case> cases = {
      {"auth_login", FakeResponse{401, {}, R"({"signInToken":"x"})"},
       "That code didn't work. Check it or request a new one."},
      {"auth_login", FakeResponse{404, {}, ""}, "Sign-in failed. Try again."},
      {"auth_login", FakeResponse{200, {{"Content-Type", "text/html"}}, "<html>ok</html>"},
       "Sign-in failed \u2014 unexpected response from Zorvi."},
      {"auth_login", json_reply(200, {{"data", {{"token", "x"}}}}), "Sign-in failed \u2014 Zorvi didn't return a token."},
      {"auth_login", FakeResponse{.drop_connection = true}, kUnreachable},
      {"auth_magic_link", FakeResponse{410, {}, ""}, "That sign-in link is invalid or has expired. Request a new one."},
      {"auth_magic_link", FakeResponse{401, {}, ""}, "Sign-in failed. Try again."},
      {"auth_magic_link", FakeResponse{429, {}, ""}, kTooMany},
      {"auth_magic_link", FakeResponse{200, {}, ""}, "Sign-in failed \u2014 unexpected response from Zorvi."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.reply.status));
    fakes.reset();
    bool login = std::string(c.command) == "auth_login";
    fakes.route(kProdAuthHost, "POST", login ? "/otp/verify" : "/auth/magic-link/verify", c.reply);
    OrderedJson args = login ? OrderedJson{{"email", "a@x.io"}, {"otp", "1"}, {"firebaseApiKey", "fk"}, {"dev", false}}
                      : OrderedJson{{"token", "t"}, {"firebaseApiKey", "fk"}, {"dev", false}};
    Answer a = call(c.command, args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, OrderedJson(c.error));
    // A failed verification must end the command before the exchange, whatever the reason.
    EXPECT_TRUE(fakes.requests_to(kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken").empty());
    EXPECT_EQ(*stored_text(), old_text);
    EXPECT_EQ(read("email"), "old@x.io");
  }

  // A failed custom-token exchange passes its own sentence through.
  fakes.reset();
  // Here verification succeeds and the exchange fails, which shows that the old session is not
  // replaced until Firebase has answered.
  fakes.route(kProdAuthHost, "POST", "/otp/verify", json_reply(200, {{"signInToken", "x"}}));
  fakes.route(kIdentityToolkitHost, "POST", "/v1/accounts:signInWithCustomToken", FakeResponse{503, {}, ""});
  Answer a = call("auth_login", {{"email", "a@x.io"}, {"otp", "1"}, {"firebaseApiKey", "fk"}, {"dev", false}});
  EXPECT_EQ(a.value, OrderedJson(kTrouble));
  EXPECT_EQ(*stored_text(), old_text);
}

}  // namespace
}  // namespace zorvi::accounts
