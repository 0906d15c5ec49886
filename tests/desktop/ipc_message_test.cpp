// The command channel's wire form inside the webviews.
#include "platform/desktop/ipc_message.h"

#include <gtest/gtest.h>

namespace zorvi::platform::desktop {
namespace {

// Checks the pure functions that turn a webview request into a command call and a reply back into
// a response: the name from the path, the body by its content type, the stated length, the calling
// page and the secret. No webview or server runs; inputs are literals, and this helper turns text
// into the byte buffers that the body reader takes. Tables hold the edge cases, and buffer
// addresses show whether large data was copied.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(IpcMessageTest, CommandNamesComeFromThePath) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  // Only the leading slash goes, and percent escapes are decoded, so %3A becomes ':' and %7C
  // becomes '|'. A decoded trailing space stays part of the name.
  const Case cases[] = {
      {"/greet", "greet"},
      {"/plugin%3Aevent%7Clisten", "plugin:event|listen"},
      {"/plugin:window|close", "plugin:window|close"},
      {"/greet%20", "greet "},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/%FF%FE", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(command_name_from_path(c.path), c.name) << c.path;
}

TEST(IpcMessageTest, BodiesAreJsonOnlyWhenTheyAreMarkedSo) {
  auto json = read_call_body("application/json", bytes_of(R"({"name":"x"})"));
  ASSERT_TRUE(json);
  EXPECT_EQ(std::get<OrderedJson>(*json), (OrderedJson{{"name", "x"}}));

  // The type is matched without regard to case or parameters, and a body of nothing but white
  // space counts as a call without arguments, which gives an empty object and not an error.
  auto with_params = read_call_body("Application/JSON; charset=UTF-8", bytes_of(" \n"));
  ASSERT_TRUE(with_params);
  EXPECT_EQ(std::get<OrderedJson>(*with_params), OrderedJson::object());

  EXPECT_FALSE(read_call_body("application/json", bytes_of("{\"name\":")));

  // Raw bodies stay bytes, even when they look like JSON.
  for (std::optional<std::string_view> type : {std::optional<std::string_view>("application/octet-stream"),
                                               std::optional<std::string_view>(), std::optional<std::string_view>("text/plain")}) {
    auto raw = read_call_body(type, bytes_of("{\"a\":1}"));
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::get<Bytes>(*raw), bytes_of("{\"a\":1}"));
  }
}

TEST(IpcMessageTest, BodiesNestedPastTheReadersLimitAreRefusedWithoutBeingBuilt) {
  struct Case {
    std::size_t depth;
    bool read;
  };
  // 128 open brackets are the deepest text still read and 129 the first refused, which pins the
  // limit from both sides.
  for (auto c : {Case{80'000, false}, Case{129, false}, Case{128, true}}) {
    SCOPED_TRACE(c.depth);
    std::string text = std::string(c.depth, '[') + std::string(c.depth, ']');
    auto body = read_call_body("application/json", bytes_of(text));
    EXPECT_EQ(body.has_value(), c.read);
    if (!c.read) {
      // Text nested too deep gets this message although its brackets balance.
      EXPECT_EQ(body.error(), "the command's arguments are not valid JSON");
    }
  }
}

TEST(IpcMessageTest, RepliesCarryStatusTypeAndBody) {
  auto ok = encode_reply(Reply{true, OrderedJson{{"app_version", "0.88.17"}}});
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, R"({"app_version":"0.88.17"})");

  // Zero and 0xff would not survive a trip through JSON text, so a byte reply must come back in
  // `bytes` with `raw` set.
  Bytes raw = {0, 1, 0xff, '{'};
  auto bytes = encode_reply(Reply{true, raw});
  EXPECT_EQ(bytes.status, 200u);
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_TRUE(bytes.raw);
  EXPECT_EQ(bytes.bytes, raw);

  auto failed = encode_reply(Reply{false, OrderedJson("Command x not found")});
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.content_type, "application/json");
  EXPECT_EQ(failed.body, "\"Command x not found\"");

  // A message that is not UTF-8 must not take the channel down.
  auto broken = encode_reply(Reply{false, OrderedJson(std::string("bad \xff text"))});
  // The lone 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8; a strict JSON dump would
  // throw on it.
  EXPECT_EQ(broken.body, "\"bad \xEF\xBF\xBD text\"");
}

// A large body or reply moves through as one buffer: the bytes the handler gets, and the bytes
// that answer the page, are the very ones read off the request or handed to the reply.
TEST(IpcMessageTest, RawBodiesAndRepliesMoveWithoutACopy) {
  Bytes body(8 << 20, 0x5a);
  // Taken before the move, because a moved vector hands over its storage: an equal address
  // afterwards means no copy was made.
  const auto* read_into = body.data();
  auto call = read_call_body("application/octet-stream", std::move(body));
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<Bytes>(*call).data(), read_into);
  EXPECT_EQ(std::get<Bytes>(*call).size(), std::size_t{8} << 20);

  Bytes answer(8 << 20, 0xa5);
  const auto* answered_from = answer.data();
  auto reply = encode_reply(Reply{true, std::move(answer)});
  EXPECT_EQ(reply.bytes.data(), answered_from);
  EXPECT_TRUE(reply.body.empty());
}

TEST(IpcMessageTest, ContentLengthIsReadOnlyWhenItIsAPlainNumber) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::size_t> length;
  };
  // A sign, a trailing space or an exponent makes the length unknown, as does the long row of
  // nines, so digits alone are not enough. "0" is a real length and differs from a missing header.
  const Case cases[] = {
      {"8388608", 8388608}, {"0", 0},          {std::nullopt, std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"12 ", std::nullopt}, {"1e3", std::nullopt},       {"9999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("(none)")));
    EXPECT_EQ(content_length(c.header), c.length);
  }
}

TEST(IpcMessageTest, TheCallingPageIsTheRequestsRealOrigin) {
  // The page's full address is kept while the origin agrees with it or is absent; a differing
  // origin replaces it whole.
  EXPECT_EQ(calling_page("zorvi-app://localhost/index.html", "zorvi-app://localhost"),
            "zorvi-app://localhost/index.html");
  EXPECT_EQ(calling_page("zorvi-app://localhost/index.html", std::nullopt), "zorvi-app://localhost/index.html");
  // A frame of another origin inside one of our pages is classified by its own origin.
  EXPECT_EQ(calling_page("zorvi-app://localhost/index.html", "https://elsewhere.example"), "https://elsewhere.example");
  // The port belongs to the origin, while path and query are dropped.
  EXPECT_EQ(page_origin("https://elsewhere.example:8443/a?b"), "https://elsewhere.example:8443");
  EXPECT_EQ(page_origin("not a url"), "");
}

TEST(IpcMessageTest, SecretsCompareWhole) {
  EXPECT_TRUE(same_secret("0123abcd", "0123abcd"));
  EXPECT_FALSE(same_secret("0123abcd", "0123abce"));
  // A matching prefix is not enough: the lengths must agree too.
  EXPECT_FALSE(same_secret("0123abcd", "0123abc"));
  EXPECT_FALSE(same_secret("", "x"));
}

}  // namespace
}  // namespace zorvi::platform::desktop
