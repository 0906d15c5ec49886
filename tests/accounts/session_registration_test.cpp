// Registering the sign-in as a server session: when it sends nothing, when it takes the new
// session, and a registration overtaken by a sign-out or another sign-in while it waits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "accounts/command_call.h"
#include "accounts/session_store.h"

namespace zorvi::accounts {
namespace {

using platform::OrderedJson;
using testing::FakeResponse;
using testing::ResponseGate;
using testing::kIdentityToolkitHost;
using testing::kProdAuthHost;
using testing::make_jwt;
using Op = platform::headless::MemoryCredentialStore::Operation;

const char* kRegister = "/auth/sessions/register";
const char* kCustomToken = "/v1/accounts:signInWithCustomToken";

FakeResponse json_reply(int status, const OrderedJson& body) {
  return FakeResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

class SessionRegistrationTest : public testing::AccountsCommandsTest {
 protected:
  NativeSession signed_in(const OrderedJson& claims = {{"sub", "uid-1"}}) {
    NativeSession s = session("uid-1", "refresh-1", make_jwt(claims));
    store_session(s);
    state->set_cached_session(s);
    return s;
  }
  void answer_custom_token(const OrderedJson& claims) {
    fakes.route(kIdentityToolkitHost, "POST", kCustomToken,
                json_reply(200, {{"idToken", make_jwt(claims)}, {"refreshToken", "refresh-reg"}, {"expiresIn", "3600"}}));
  }
  testing::Answer registration() { return call("auth_register_session", {{"dev", false}}); }
  std::size_t registrations() { return fakes.requests_to(kProdAuthHost, "POST", kRegister).size(); }
};

TEST_F(SessionRegistrationTest, TakesTheRegisteredSession) {
  NativeSession old = signed_in();
  fakes.route(kProdAuthHost, "POST", kRegister, json_reply(201, {{"token", "reg-token"}, {"other", 1}}));
  answer_custom_token({{"sub", "uid-1"}, {"zorviSessionId", "sess-9"}});
  auto a = registration();
  EXPECT_TRUE(a.ok) << a;
  EXPECT_EQ(a.value, OrderedJson(nullptr));

  auto sent = fakes.requests_to(kProdAuthHost, "POST", kRegister).at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + old.id_token);
  EXPECT_TRUE(sent.header("X-Zorvi-Client")->starts_with("desktop/"));
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
  EXPECT_EQ(fakes.requests_to(kIdentityToolkitHost, "POST", kCustomToken).at(0).body,
            R"({"returnSecureToken":true,"token":"reg-token"})");
  auto stored = parse_native_session(*stored_text());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "refresh-reg");
  EXPECT_EQ(stored->firebase_api_key, old.firebase_api_key);
  ASSERT_TRUE(state->cached_session());
  EXPECT_EQ(jwt_string_claim(state->cached_session()->id_token, "zorviSessionId"), "sess-9");

  // Registered now: later calls send nothing.
  fakes.reset();
  EXPECT_TRUE(registration().ok);
  EXPECT_TRUE(fakes.requests().empty());
}

TEST_F(SessionRegistrationTest, EveryRefusalKeepsTheSession) {
  struct Case {
    const char* name;
    FakeResponse reply;
    OrderedJson new_claims;
  };
  const OrderedJson good = {{"sub", "uid-1"}, {"zorviSessionId", "s"}};
  const std::vector<Case> cases = {
      {"204 empty", FakeResponse{204, {}, ""}, good},
      {"403", json_reply(403, {{"token", "t"}}), good},
      {"token a number", json_reply(200, {{"token", 5}}), good},
      {"not JSON", FakeResponse{200, {}, "<html>"}, good},
      {"no answer", FakeResponse{.drop_connection = true}, good},
      {"other uid", json_reply(200, {{"token", "t"}}), {{"sub", "uid-2"}, {"zorviSessionId", "s"}}},
      {"no claim", json_reply(200, {{"token", "t"}}), {{"sub", "uid-1"}}},
      {"empty claim", json_reply(200, {{"token", "t"}}), {{"sub", "uid-1"}, {"zorviSessionId", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    NativeSession old = signed_in();
    const std::string text = *stored_text();
    fakes.route(kProdAuthHost, "POST", kRegister, c.reply);
    answer_custom_token(c.new_claims);
    auto a = registration();
    EXPECT_TRUE(a.ok) << a;
    EXPECT_EQ(a.value, OrderedJson(nullptr));
    EXPECT_EQ(*stored_text(), text);
    EXPECT_EQ(state->cached_session()->id_token, old.id_token);
  }

  // Claims that do not count as registered: a request is sent.
  for (const OrderedJson& claims : {OrderedJson{{"sub", "uid-1"}, {"zorviSessionId", 7}}, OrderedJson{{"sub", "uid-1"}, {"zorviSessionId", ""}},
                                    OrderedJson{{"sub", "uid-1"}, {"zorviSessionId", std::string(129, 'x')}}}) {
    SCOPED_TRACE(claims.dump());
    fakes.reset();
    signed_in(claims);
    fakes.route(kProdAuthHost, "POST", kRegister, FakeResponse{500, {}, ""});
    EXPECT_TRUE(registration().ok);
    EXPECT_EQ(registrations(), 1u);
  }

  fakes.reset();
  store->fail_next(Op::Read, {});  // nothing usable: nothing sent
  state->set_cached_session(std::nullopt);
  EXPECT_TRUE(registration().ok);
  EXPECT_TRUE(fakes.requests().empty());
  EXPECT_FALSE(call("auth_register_session", OrderedJson::object()).ok);
}

TEST_F(SessionRegistrationTest, RefusedWriteAnswersItsText) {
  NativeSession old = signed_in();
  fakes.route(kProdAuthHost, "POST", kRegister, json_reply(200, {{"token", "t"}}));
  answer_custom_token({{"sub", "uid-1"}, {"zorviSessionId", "s"}});
  store->fail_next(Op::Write, {platform::CredentialError::Stage::Access, "locked"});
  auto a = registration();
  EXPECT_FALSE(a.ok);
  EXPECT_TRUE(a.value.get<std::string>().starts_with("Keychain write failed: ")) << a;
  EXPECT_EQ(state->cached_session()->id_token, old.id_token);
}

TEST_F(SessionRegistrationTest, OvertakenWhileTheRequestIsHeld) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool stays_signed_out;
  };
  const std::vector<Case> cases = {
      {"sign-out", [&] { EXPECT_TRUE(call("auth_sign_out", {{"dev", false}}).ok); }, true},
      {"another sign-in", [&] { store_session(session("uid-1", "refresh-other", "")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    signed_in();
    FakeResponse held = json_reply(200, {{"token", "t"}});
    auto gate = held.gate = std::make_shared<ResponseGate>();
    fakes.route(kProdAuthHost, "POST", kRegister, held);
    fakes.route(kProdAuthHost, "POST", "/auth/session/logout", FakeResponse{200, {}, ""});
    answer_custom_token({{"sub", "uid-1"}, {"zorviSessionId", "s"}});
    auto pending = std::async(std::launch::async, [&] { return registration(); });
    ASSERT_TRUE(gate->wait_held());
    ASSERT_EQ(registrations(), 1u);
    c.meanwhile();
    gate->open();
    auto a = pending.get();
    EXPECT_TRUE(a.ok) << a;
    if (c.stays_signed_out) {
      // The sign-out's job ends on its logout's answer; let it finish before the routes change.
      EXPECT_TRUE(fakes.wait_for_request_to(kProdAuthHost, "POST", "/auth/session/logout"));
      EXPECT_FALSE(stored_text());
      EXPECT_FALSE(state->cached_session());
    } else {
      EXPECT_EQ(parse_native_session(*stored_text())->refresh_token, "refresh-other");
    }
  }
}

}  // namespace
}  // namespace zorvi::accounts
