/*
 * Pins down the checks that run ahead of the inactive store and the step that finally answers a
 * call. The parsers are fed tables of texts and headers, the append check is fed whole requests,
 * and the begin quota is probed at its edge. The StoreStep tests then follow one pattern: read the
 * store's generation, move it or break the lock, and see which answer spill_store_step gives. A
 * broken lock outranks a changed generation, and a changed generation outranks the command's own
 * answer.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "frontdata/spill_checks.h"

namespace zorvi::frontdata {
namespace {

using platform::Bytes;
using platform::CommandRequest;
using platform::Headers;
using platform::OrderedJson;

// An offset is one optional plus followed by ASCII digits, and its value must fit in 64 bits.
// Length can't stand in for that range check: +018446744073709551615 has more characters than
// 18446744073709551616, yet the first parses and the second is one too large.
TEST(SpillChecks, OffsetTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // nothing: refused
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"0042", 42},
      {"0", 0},
      {"+0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"+018446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++42", std::nullopt},
      {"-0", std::nullopt},
      {"-42", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4 2", std::nullopt},
      {"42\t", std::nullopt},
      {"0x2a", std::nullopt},
      {"4e2", std::nullopt},
      {"42.0", std::nullopt},
      {"\xd9\xa4", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset \"" + c.text + "\"");
    auto parsed = parse_inactive_offset(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.value);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "Invalid inactive offset");
    }
  }
}

// Space to 0x7E and tab pass, while other control bytes, 0x7F and anything higher are refused. The
// NUL case gives std::string a length of 5, since the plain literal would end at the NUL and test
// an accepted text instead.
TEST(SpillChecks, AsciiHeaders) {
  struct Case {
    std::string value;
    bool accepted;
  } cases[] = {
      {"", true},
      {"abc-123_XYZ", true},
      {"tab\there", true},
      {" ~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", true},
      {"caf\xc3\xa9", false},  // é, bytes above 0x7E
      {"del\x7f", false},
      {"nl\nx", false},
      {"cr\rx", false},
      {std::string("nul\0x", 5), false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    Headers headers;
    headers.add("X-Zorvi-Cache-Record", c.value);
    auto read = required_ascii_header(headers, "x-zorvi-cache-record");
    if (c.accepted) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.value);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "Missing inactive header");
    }
  }
  Headers none;
  EXPECT_EQ(required_ascii_header(none, "x-zorvi-cache-record").error(), "Missing inactive header");

  Headers twice;
  twice.add("x-zorvi-cache-record", "first");
  twice.add("x-zorvi-cache-record", "caf\xc3\xa9");
  EXPECT_EQ(required_ascii_header(twice, "x-zorvi-cache-record").value(), "first");
  // The first value decides even when it is bad: the lookup must not move on to a later header
  // that would pass.
  Headers bad_first;
  bad_first.add("x-zorvi-cache-record", "caf\xc3\xa9");
  bad_first.add("x-zorvi-cache-record", "second");
  EXPECT_FALSE(required_ascii_header(bad_first, "x-zorvi-cache-record"));
}

// nullopt leaves a header out, whereas an empty string sends it with an empty value; the checks
// treat the two differently. The three texts share one type, so swapping them would still compile.
CommandRequest append_request(std::optional<std::string> session, std::optional<std::string> record,
                              std::optional<std::string> offset, platform::CommandBody body) {
  CommandRequest request;
  request.name = "memory_spill_append";
  if (session) request.headers.add("x-zorvi-cache-session", *session);
  if (record) request.headers.add("x-zorvi-cache-record", *record);
  if (offset) request.headers.add("x-zorvi-cache-offset", *offset);
  request.body = std::move(body);
  return request;
}

// Which sentence a bad append gets depends only on the first failing check.
TEST(SpillChecks, AppendCheckOrder) {
  const Bytes chunk(10, 7);
  const Bytes empty;
  const Bytes largest(kSpillMaxChunk, 1);
  const Bytes too_long(kSpillMaxChunk + 1, 1);
  const OrderedJson json_body = OrderedJson::object({{"chunk", "x"}});
  // Rows with several faults fix the order: headers, then offset, then body. With offset x and an
  // empty body, a missing record still gives the header sentence; put the record back with offset
  // -0 and the same empty body, and the offset sentence comes out.
  struct Case {
    const char* name;
    std::optional<std::string> session, record, offset;
    platform::CommandBody body;
    std::string expected;  // empty: accepted
  } cases[] = {
      {"all good", "s", "r", "0", chunk, ""},
      {"empty session passes", "", "r", "+7", chunk, ""},
      {"largest chunk", "s", "r", "1", largest, ""},
      {"one byte", "s", "r", "1", Bytes{0}, ""},
      {"no record, bad offset, bad body", "s", std::nullopt, "x", empty, "Missing inactive header"},
      {"no session, everything else bad", std::nullopt, "caf\xc3\xa9", "-1", json_body, "Missing inactive header"},
      {"non-ascii record", "s", "caf\xc3\xa9", "0", chunk, "Missing inactive header"},
      {"no offset header", "s", "r", std::nullopt, chunk, "Missing inactive header"},
      {"non-ascii offset header", "s", "r", "4\xc3\xa9", chunk, "Missing inactive header"},
      {"bad offset, bad body", "s", "r", "-0", empty, "Invalid inactive offset"},
      {"empty offset", "s", "r", "", chunk, "Invalid inactive offset"},
      {"empty body", "s", "r", "0", empty, "Invalid inactive chunk"},
      {"body one byte too long", "s", "r", "0", too_long, "Invalid inactive chunk"},
      {"JSON body", "s", "r", "0", json_body, "Invalid inactive chunk"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request needs a name that outlives checked, because a passing result points into its
    // body.
    auto request = append_request(c.session, c.record, c.offset, c.body);
    auto checked = check_append_request(request);
    if (c.expected.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      // Compares addresses, not contents: the check hands back the request's own bytes, so a chunk
      // of up to kSpillMaxChunk bytes isn't copied.
      EXPECT_EQ(checked->chunk, &std::get<Bytes>(request.body));
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.expected);
    }
  }
}

TEST(SpillChecks, MainWindowOnly) {
  EXPECT_TRUE(require_main_window("main"));
  for (const char* label : {"launcher", "Main", "reminder-0", "", "main2"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(require_main_window(label).error(), "Inactive storage is main-window only");
  }
}

// The quota is inclusive: 2147483648 bytes get past it and meet the ended session, one byte more
// is refused for size. The largest 64-bit value guards against arithmetic that wraps round to a
// small sum.
TEST(SpillChecks, BeginQuota) {
  EXPECT_EQ(begin_answer(0), "Inactive data session ended");
  EXPECT_EQ(begin_answer(2147483648ull), "Inactive data session ended");
  EXPECT_EQ(begin_answer(2147483649ull), "Inactive process storage quota exceeded");
  EXPECT_EQ(begin_answer(18446744073709551615ull), "Inactive process storage quota exceeded");
}

// Googletest builds a new fixture for each test, so a lock broken in one test can't leak into the
// next.
class StoreStep : public ::testing::Test {
 protected:
  InactiveStore store{"/nonexistent/local/inactive-memory/x"};
  static std::string_view unsupported() { return kSpillOwnershipUnsupported; }
};

TEST_F(StoreStep, GivesTheCommandsOwnAnswerWhileThePageStays) {
  auto observed = store.current_generation();
  EXPECT_EQ(spill_store_step(store, observed, unsupported), kSpillOwnershipUnsupported);
  EXPECT_EQ(spill_store_step(store, observed, [] { return begin_answer(2147483649ull); }), kSpillQuotaExceeded);
}

// The main page reloads after the call read the generation and before its store step.
TEST_F(StoreStep, APageLoadBeforeTheStepEndsTheSession) {
  for (std::string_view own : {kSpillOwnershipUnsupported, kSpillQuotaExceeded, kSpillSessionEnded}) {
    SCOPED_TRACE(own);
    auto observed = store.current_generation();
    invalidate_main_spill_sessions(store, "main");
    int asked = 0;
    EXPECT_EQ(spill_store_step(store, observed, [&] { return ++asked, own; }), kSpillSessionEnded);
    EXPECT_EQ(asked, 0);
  }
}

// ...or while the step works out its answer, under the lock: the answer is stale by then.
TEST_F(StoreStep, APageLoadDuringTheStepEndsTheSession) {
  auto observed = store.current_generation();
  EXPECT_EQ(spill_store_step(store, observed,
                             [&] {
                               // Runs on the thread that is inside the step, so invalidation must
                               // not wait for the store lock that the step holds.
                               invalidate_main_spill_sessions(store, "main");
                               return kSpillOwnershipUnsupported;
                             }),
            kSpillSessionEnded);
  // A launcher reload at the same moment changes nothing.
  observed = store.current_generation();
  EXPECT_EQ(spill_store_step(store, observed,
                             [&] {
                               invalidate_main_spill_sessions(store, "launcher");
                               return kSpillOwnershipUnsupported;
                             }),
            kSpillOwnershipUnsupported);
}

TEST_F(StoreStep, ABrokenLockComesBeforeTheGeneration) {
  auto observed = store.current_generation();
  // The return type is spelled out because a lambda that just throws would be deduced as void. The
  // exception passes through to the caller and leaves the lock marked broken.
  EXPECT_THROW(spill_store_step(store, observed, []() -> std::string_view { throw std::runtime_error("step failed"); }),
               std::runtime_error);
  EXPECT_EQ(spill_store_step(store, observed, unsupported), kSpillLockFailed);
  invalidate_main_spill_sessions(store, "main");
  EXPECT_EQ(spill_store_step(store, observed, unsupported), kSpillLockFailed);
  // ...and the lock was released each time.
  EXPECT_TRUE(store.lock().broken());
}

}  // namespace
}  // namespace zorvi::frontdata
