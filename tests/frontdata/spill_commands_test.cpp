/*
 * Calls the memory_spill commands through a test app and compares the full error text a page would
 * get. A well-formed call here still ends in a refusal, so the tables work by seeing which refusal
 * comes first. For the commands with JSON arguments the order is arguments, then calling window,
 * then the store; append takes headers and raw bytes instead, and its window check comes ahead of
 * both. The last tests reach into the app's own InactiveStore to break its lock or watch its
 * generation.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "frontdata/inactive_store.h"
#include "frontdata_app.h"

namespace zorvi::frontdata {
namespace {

using platform::Bytes;
using platform::OrderedJson;
using testing::CallOptions;
using testing::error_of;

class SpillCommands : public ::testing::Test {
 protected:
  testing::FrontdataApp app;

  std::shared_ptr<InactiveStore> store() { return app.app().state().try_get<InactiveStore>(); }
  // Leaving options out calls as the main window; the repeated open calls and the quota test count
  // on that. A call that succeeds is recorded with EXPECT, since ASSERT can't be used in a
  // function that returns a value.
  std::string fails(std::string name, platform::CommandBody body = OrderedJson::object(), CallOptions options = {}) {
    auto reply = app.call(std::move(name), std::move(body), std::move(options));
    EXPECT_FALSE(reply.ok);
    return error_of(reply);
  }
  void no_spill_folder() { EXPECT_FALSE(std::filesystem::exists(app.local_data_dir() / "inactive-memory")); }
};

std::vector<platform::Header> good_headers() {
  return {{"x-zorvi-cache-session", "s"}, {"x-zorvi-cache-record", "r"}, {"x-zorvi-cache-offset", "0"}};
}

struct Call {
  const char* name;
  platform::CommandBody body;
  std::vector<platform::Header> headers;
  const char* from_main;  // the answer in the main window
};

// These entries have valid input, so the answer comes from the last stage and not from an input
// check. Clear passes an empty session and still gets the ended-session text, as an empty name is
// not refused on its own. Open alone names the platform.
std::vector<Call> good_calls() {
  return {
      {"memory_spill_open", OrderedJson::object(), {}, "Durable inactive storage ownership is unsupported on this platform"},
      {"memory_spill_begin", OrderedJson{{"session", "s"}, {"bytes", 10}}, {}, "Inactive data session ended"},
      {"memory_spill_append", Bytes(16, 1), good_headers(), "Inactive data session ended"},
      {"memory_spill_read", OrderedJson{{"session", "s"}, {"id", "i"}, {"offset", 0}, {"length", 5}}, {}, "Inactive data session ended"},
      {"memory_spill_finish", OrderedJson{{"session", "s"}, {"id", "i"}}, {}, "Inactive data session ended"},
      {"memory_spill_remove", OrderedJson{{"session", "s"}, {"id", "i"}}, {}, "Inactive data session ended"},
      {"memory_spill_clear", OrderedJson{{"session", ""}}, {}, "Inactive data session ended"},
  };
}

TEST_F(SpillCommands, EveryCallEndsInItsFixedRefusal) {
  for (auto& c : good_calls()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fails(c.name, c.body, {"main", c.headers}), c.from_main);
    EXPECT_EQ(fails(c.name, c.body, {"launcher", c.headers}), "Inactive storage is main-window only");
    EXPECT_EQ(fails(c.name, c.body, {"reminder-0", c.headers}), "Inactive storage is main-window only");
  }
  // However often it is asked.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(fails("memory_spill_open"), "Durable inactive storage ownership is unsupported on this platform");
  no_spill_folder();
}

// The launcher isn't allowed these commands, so getting the argument error there, and not the
// window refusal, proves that arguments are decoded first. When several are wrong, one is
// reported: read without a session and with offset x complains about session.
TEST_F(SpillCommands, ArgumentsAreReadBeforeTheCallerIsLookedAt) {
  // 18446744073709551616 is one more than 64 bits hold, so the JSON parser turns it into a
  // floating point number and it is refused by type, not by range; -1 stays an integer and is
  // refused by value.
  struct Case {
    const char* name;
    OrderedJson args;
    std::string expected;
  } cases[] = {
      {"memory_spill_begin", {{"bytes", 1}},
       "invalid args `session` for command `memory_spill_begin`: command memory_spill_begin missing required key session"},
      {"memory_spill_begin", {{"session", "s"}},
       "invalid args `bytes` for command `memory_spill_begin`: command memory_spill_begin missing required key bytes"},
      {"memory_spill_begin", {{"session", 5}, {"bytes", 1}},
       "invalid args `session` for command `memory_spill_begin`: invalid type: integer `5`, expected a string"},
      {"memory_spill_begin", {{"session", "s"}, {"bytes", "5"}},
       "invalid args `bytes` for command `memory_spill_begin`: invalid type: string \"5\", expected u64"},
      {"memory_spill_begin", {{"session", "s"}, {"bytes", -1}},
       "invalid args `bytes` for command `memory_spill_begin`: invalid value: integer `-1`, expected u64"},
      {"memory_spill_begin", {{"session", "s"}, {"bytes", 1.5}},
       "invalid args `bytes` for command `memory_spill_begin`: invalid type: floating point `1.5`, expected u64"},
      {"memory_spill_begin", OrderedJson::parse(R"({"session": "s", "bytes": 18446744073709551616})"),
       "invalid args `bytes` for command `memory_spill_begin`: invalid type: floating point `18446744073709551616.0`, "
       "expected u64"},
      {"memory_spill_read", {{"session", "s"}, {"id", "i"}, {"offset", 0}},
       "invalid args `length` for command `memory_spill_read`: command memory_spill_read missing required key length"},
      {"memory_spill_read", {{"id", "i"}, {"offset", "x"}},
       "invalid args `session` for command `memory_spill_read`: command memory_spill_read missing required key session"},
      {"memory_spill_finish", {{"session", "s"}},
       "invalid args `id` for command `memory_spill_finish`: command memory_spill_finish missing required key id"},
      {"memory_spill_remove", {{"session", "s"}, {"id", nullptr}},
       "invalid args `id` for command `memory_spill_remove`: invalid type: null, expected a string"},
      {"memory_spill_clear", OrderedJson::object(),
       "invalid args `session` for command `memory_spill_clear`: command memory_spill_clear missing required key session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(fails(c.name, c.args, {"launcher"}), c.expected);
    EXPECT_EQ(fails(c.name, c.args, {"main"}), c.expected);
  }
  EXPECT_EQ(fails("memory_spill_clear", Bytes{1, 2}, {"launcher"}),
            "invalid args `session` for command `memory_spill_clear`: command memory_spill_clear expected a value for key "
            "session but the IPC call used a bytes payload");
}

// The edge lies between 2147483648 and 2147483649. Passing the quota shows up as the ended-session
// answer, because begin has no successful outcome here. The largest 64-bit value could slip
// through if the size were added to something before the comparison and wrapped.
TEST_F(SpillCommands, BeginQuotaIsCheckedWithoutOverflow) {
  struct Case {
    OrderedJson bytes;
    const char* expected;
  } cases[] = {
      {0, "Inactive data session ended"},
      {2147483648ull, "Inactive data session ended"},
      {2147483649ull, "Inactive process storage quota exceeded"},
      {18446744073709551615ull, "Inactive process storage quota exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.dump());
    EXPECT_EQ(fails("memory_spill_begin", OrderedJson{{"session", "s"}, {"bytes", c.bytes}}), c.expected);
  }
}

TEST_F(SpillCommands, AppendChecksHeadersThenOffsetThenBody) {
  // A null pointer drops the header and an empty string sends it empty. The record name is in
  // mixed case, so the lookup has to ignore the case of names.
  auto headers = [](const char* session, const char* record, const char* offset) {
    std::vector<platform::Header> h;
    if (session) h.push_back({"x-zorvi-cache-session", session});
    if (record) h.push_back({"X-Zorvi-Cache-Record", record});
    if (offset) h.push_back({"x-zorvi-cache-offset", offset});
    return h;
  };
  // Cases that expect the ended-session text have passed the header, offset and body checks, so
  // +42, 0042 and a chunk of exactly 1048576 bytes are accepted; one byte more is not.
  struct Case {
    const char* what;
    std::vector<platform::Header> headers;
    platform::CommandBody body;
    const char* expected;
  } cases[] = {
      {"no record header, offset and body bad too", headers("s", nullptr, "-0"), Bytes{}, "Missing inactive header"},
      {"non-ASCII record", headers("s", "caf\xc3\xa9", "1"), Bytes{1}, "Missing inactive header"},
      {"empty session is fine", headers("", "r", "+42"), Bytes{1}, "Inactive data session ended"},
      {"leading zeros", headers("s", "r", "0042"), Bytes{1}, "Inactive data session ended"},
      {"minus zero", headers("s", "r", "-0"), Bytes{1}, "Invalid inactive offset"},
      {"space after", headers("s", "r", "42 "), Bytes{1}, "Invalid inactive offset"},
      {"space before", headers("s", "r", " 42"), Bytes{1}, "Invalid inactive offset"},
      {"lone plus", headers("s", "r", "+"), Bytes{1}, "Invalid inactive offset"},
      {"one above the largest", headers("s", "r", "18446744073709551616"), Bytes{1}, "Invalid inactive offset"},
      {"empty chunk", headers("s", "r", "0"), Bytes{}, "Invalid inactive chunk"},
      {"largest chunk", headers("s", "r", "0"), Bytes(1'048'576, 9), "Inactive data session ended"},
      {"chunk one byte too long", headers("s", "r", "0"), Bytes(1'048'577, 9), "Invalid inactive chunk"},
      {"JSON body", headers("s", "r", "0"), OrderedJson{{"chunk", "AAAA"}}, "Invalid inactive chunk"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fails("memory_spill_append", c.body, {"main", c.headers}), c.expected);
  }
  // The caller comes first, even with no headers at all.
  EXPECT_EQ(fails("memory_spill_append", Bytes{}, {"launcher", {}}), "Inactive storage is main-window only");
  no_spill_folder();
}

TEST_F(SpillCommands, ABrokenStoreLockFailsEveryMainWindowCall) {
  auto s = store();
  ASSERT_TRUE(s);
  try {
    // The guard must be a named local: it is released while the exception unwinds, and that is
    // what marks the lock as broken. An unnamed guard would be gone before the throw and leave the
    // lock intact.
    auto guard = s->lock();
    throw std::runtime_error("a store step failed");
  } catch (const std::runtime_error&) {
  }
  for (auto& c : good_calls()) {
    SCOPED_TRACE(c.name);
    // The lock's failure replaces even open's platform answer, while the line below shows that
    // other windows are turned away before the lock matters.
    EXPECT_EQ(fails(c.name, c.body, {"main", c.headers}), "Inactive storage lock failed");
    EXPECT_EQ(fails(c.name, c.body, {"launcher", c.headers}), "Inactive storage is main-window only");
  }
}

// The generation moves by one when main starts a page load and when main is destroyed. A finished
// load and the launcher's events leave it alone, so a call that read the number before a reload of
// main finds it changed.
TEST_F(SpillCommands, OnlyMainPageLoadsAndItsDestructionAdvanceTheGeneration) {
  auto s = store();
  ASSERT_TRUE(s);
  const auto start = s->current_generation();
  app.control({{"id", 1}, {"page_load", "started"}, {"window", "launcher"}});
  app.control({{"id", 2}, {"page_load", "finished"}, {"window", "main"}});
  EXPECT_EQ(s->current_generation(), start);
  app.control({{"id", 3}, {"page_load", "started"}, {"window", "main"}});
  app.control({{"id", 4}, {"page_load", "started"}, {"window", "main"}});
  EXPECT_EQ(s->current_generation(), start + 2);
  app.control({{"id", 5}, {"window_event", "destroyed"}, {"window", "launcher"}});
  EXPECT_EQ(s->current_generation(), start + 2);
  app.control({{"id", 6}, {"window_event", "destroyed"}, {"window", "main"}});
  EXPECT_EQ(s->current_generation(), start + 3);
  // The replies are dropped; the calls are made after main's destruction just to see that they
  // create no folder either.
  for (auto& c : good_calls()) (void)app.call(c.name, c.body, {"main", c.headers});
  no_spill_folder();
}

}  // namespace
}  // namespace zorvi::frontdata
