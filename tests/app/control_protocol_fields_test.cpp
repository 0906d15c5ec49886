// Every field of the control protocol with a wrong type, driven through the real binary: each
// request gets a clear error and the client answers the next one.
#include <gtest/gtest.h>

#include <string>

#include "headless_process.h"

namespace zorvi::testing {
namespace {

// Sends faulty requests to a headless client process and checks the exact error texts and the
// place of each answer. The first test follows each bad request with a good one on the same
// client, so damage done by one case shows at once. The other two send raw messages and pick the
// replies out of the output by their "ok" member. Each test ends with finish, which has to give
// exit code 0.
bool is_reply(const Json& l) { return l.contains("ok"); }

std::string field(const std::string& name, const std::string& detail) {
  return "invalid request field `" + name + "`: " + detail;
}

TEST(ControlProtocolFieldsTest, EveryWronglyTypedFieldIsAnsweredAndTheNextRequestServed) {
  struct Case {
    Json request;
    std::string error;
  };
  const std::string integer5 = "invalid type: integer `5`, expected a string";
  // In these braces a list of pairs that each start with a string becomes an object and other
  // lists become arrays: {{"a", 5}} is {"a":5} but {5} is [5]. Empty ones have to be spelled
  // Json::array() or Json::object(). Nested faults are named by a dotted path such as headers.a,
  // but anything wrong inside monitor is reported as script.monitor, and a bad list element under
  // the name of its list. A null counts as a wrong type, not as an absent field.
  const std::vector<Case> cases = {
      {{{"invoke", 5}}, field("invoke", integer5)},
      {{{"invoke", "greet"}, {"window", 5}}, field("window", integer5)},
      {{{"invoke", "greet"}, {"webview", 5}}, field("webview", integer5)},
      {{{"invoke", "greet"}, {"url", 5}}, field("url", integer5)},
      {{{"invoke", "greet"}, {"body_base64", 5}}, field("body_base64", integer5)},
      {{{"invoke", "greet"}, {"body_base64", "***"}}, "body_base64 is not valid base64"},
      {{{"invoke", "greet"}, {"headers", "x"}}, field("headers", "invalid type: string \"x\", expected a map")},
      {{{"invoke", "greet"}, {"headers", {{"a", 5}}}}, field("headers.a", integer5)},
      {{{"emit", 5}}, field("emit", integer5)},
      {{{"emit", nullptr}}, field("emit", "invalid type: null, expected a string")},
      {{{"asset", 5}}, field("asset", integer5)},
      {{{"windows", "yes"}}, field("windows", "invalid type: string \"yes\", expected a boolean")},
      {{{"window_event", 5}}, field("window_event", integer5)},
      {{{"window_event", "close_requested"}, {"window", 5}}, field("window", integer5)},
      {{{"window_event", "nope"}}, "unknown window event `nope`"},
      {{{"window_event", "focus_lost"}, {"window", "nosuch"}}, "no window labelled `nosuch`"},
      {{{"page_load", 5}}, field("page_load", integer5)},
      {{{"page_load", "started"}, {"window", 5}}, field("window", integer5)},
      {{{"page_load", "started"}, {"url", 5}}, field("url", integer5)},
      {{{"page_load", "later"}}, "unknown page-load phase `later`, expected `started` or `finished`"},
      {{{"second_instance", "x"}}, field("second_instance", "invalid type: string \"x\", expected a sequence")},
      {{{"second_instance", {5}}}, field("second_instance", integer5)},
      {{{"second_instance", Json::array()}, {"cwd", 5}}, field("cwd", integer5)},
      {{{"tray_click", 5}}, field("tray_click", integer5)},
      {{{"shortcut", 5}}, field("shortcut", integer5)},
      {{{"quit", "yes"}}, field("quit", "invalid type: string \"yes\", expected a boolean")},
      {{{"quit", nullptr}}, field("quit", "invalid type: null, expected a boolean")},
      {{{"script", 5}}, field("script", "invalid type: integer `5`, expected a map")},
      {{{"script", {{"folder_pick", 5}}}}, field("script.folder_pick", integer5)},
      {{{"script", {{"save_pick", {5}}}}}, field("script.save_pick", integer5)},
      {{{"script", {{"confirm", "yes"}}}}, field("script.confirm", "invalid type: string \"yes\", expected a boolean")},
      {{{"script", {{"shortcut_register_fail", 5}}}}, field("script.shortcut_register_fail", integer5)},
      {{{"script", {{"notification_fail", {5}}}}}, field("script.notification_fail", integer5)},
      {{{"script", {{"tray_fail", true}}}}, field("script.tray_fail", "invalid type: boolean `true`, expected a string")},
      {{{"script", {{"autostart_fail", nullptr}}}}, field("script.autostart_fail", "invalid type: null, expected a string")},
      {{{"script", {{"opener_fail", {{"a", 1}}}}}}, field("script.opener_fail", "invalid type: map, expected a string")},
      {{{"script", {{"monitor", "x"}}}}, field("script.monitor", "invalid type: string \"x\", expected struct Monitor")},
      {{{"script", {{"monitor", {{"scale", "x"}}}}}}, field("script.monitor", "invalid type: string \"x\", expected f64")},
      {{{"script", {{"monitor", {{"scale", 0}}}}}},
       field("script.monitor", "invalid value: integer `0`, expected a positive number")},
      {{{"script", {{"monitor", {{"name", 5}}}}}}, field("script.monitor", integer5)},
      {{{"script", {{"monitor", {{"work_area", {{"x", "1"}}}}}}}},
       field("script.monitor", "invalid type: string \"1\", expected i32")},
      {{{"script", {{"monitor", {{"size", {{"width", -1}}}}}}}},
       field("script.monitor", "invalid value: integer `-1`, expected u32")},
      {{{"script", {{"nope", 1}}}}, field("script.nope", "unknown script key")},
      {Json::object(), "unknown request"},
  };
  XdgHome home;
  // One process serves all the cases, so an error that ended it or left it out of step would fail
  // the next request.
  HeadlessProcess client(home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto reply = client.request(c.request);
    ASSERT_TRUE(reply) << client.stderr_text();
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"], c.error);
    // A plain valid request, which shows that the client still reads and answers after the error.
    auto next = client.request({{"windows", true}});
    ASSERT_TRUE(next) << client.stderr_text();
    EXPECT_EQ((*next)["ok"], true);
  }
  // A script that fails as a whole changes nothing: the valid pick before the bad key is not kept.
  auto mixed = client.request({{"script", {{"save_pick", "/tmp/kept"}, {"confirm", 5}}}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ((*mixed)["ok"], false);
  auto save = client.request({{"invoke", "plugin:dialog|save"}, {"args", {{"defaultPath", "x.txt"}}}});
  ASSERT_TRUE(save);
  // With no scripted pick the save dialog answers null. "/tmp/kept" here would mean that the
  // script had been applied key by key before the bad one was found.
  EXPECT_EQ((*save)["value"], nullptr) << save->dump();
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

TEST(ControlProtocolFieldsTest, AnIdThatIsNotAnIntegerIsNamed) {
  XdgHome home;
  HeadlessProcess client(home);
  // Sent as it stands, with an id of its own. The reply cannot be matched by that id, so the wait
  // looks for any failed reply.
  client.send({{"id", "x"}, {"windows", true}});
  auto err = client.wait_for([](const Json& l) { return is_reply(l) && l["ok"] == false; });
  ASSERT_TRUE(err) << client.stderr_text();
  EXPECT_EQ((*err)["error"], field("id", "invalid type: string \"x\", expected an integer"));
  // send adds no id, unlike request, whose callers above leave it out and still get an answer.
  client.send({{"windows", true}});
  // The condition is the same as before, but it has to find the second error and not the first one
  // again.
  auto missing = client.wait_for([](const Json& l) { return is_reply(l) && l["ok"] == false; });
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"], "the request needs the field `id`");
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

// Seven lines go in and six replies come back, in the order sent. A line that cannot be read as a
// request has no usable id, so its reply carries the line number instead.
TEST(ControlProtocolFieldsTest, MalformedLinesAreNamedByNumberAndAnsweredInTheirPlace) {
  XdgHome home;
  HeadlessProcess client(home);
  // 80,000 nested arrays, far beyond the parser's depth limit. The client has to answer with an
  // error and not run out of stack.
  std::string deep(80'000, '[');
  deep += std::string(80'000, ']');
  client.send_line(R"({"id":1,"windows":true})");
  client.send_line("garbage");
  client.send_line("");
  client.send_line("[1]");
  client.send_line(deep);
  client.send_line(R"({"id":6,"windows":true,"args":)" + deep + "}");
  client.send_line(R"({"id":7,"windows":true})");
  // This request was sent last and replies keep the order of the lines, so once it is answered the
  // earlier replies are in seen() as well.
  auto last = client.wait_for([](const Json& l) { return l.contains("id") && l["id"] == 7; });
  ASSERT_TRUE(last) << client.stderr_text();
  std::vector<Json> replies;
  for (const auto& l : client.seen())
    if (is_reply(l)) replies.push_back(l);
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["line"], 2);
  EXPECT_TRUE(replies[1]["error"].get<std::string>().starts_with("the request on line 2 is not valid JSON: "))
      << replies[1].dump();
  EXPECT_EQ(replies[2]["error"], "the request on line 4 is not a JSON object");
  EXPECT_TRUE(replies[3]["error"].get<std::string>().starts_with("the request on line 5 is not valid JSON: recursion limit exceeded"))
      << replies[3].dump();
  EXPECT_EQ(replies[4]["line"], 6);
  EXPECT_EQ(replies[5]["id"], 7);
  EXPECT_EQ(replies[5]["ok"], true);
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

}  // namespace
}  // namespace zorvi::testing
