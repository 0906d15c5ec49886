/*
 * Pins down how task records are written as JSON text and which texts are read back. A filled
 * record and its golden file text check the writers, which are also compared with the general JSON
 * library's layout. Several reading tests start from a minimal record, splice extra keys in before
 * its closing brace, and expect either a value or an exact error text. The last tests go below the
 * records to the string writer and the document parser, with the shared UTF-8 functions as the
 * reference.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "scheduler/stored_json.h"
#include "scheduler/task_records.h"

namespace zorvi::scheduler {
namespace {

// The record behind kFullTaskFile; the two have to be changed together. Its values are picked to
// be awkward for a writer: quotes, control characters, a backslash, a two-byte character and the
// largest counter.
ScheduledTask full_task() {
  ScheduledTask t;
  t.id = "6f1c2b1e-0a4d-4c1e-9b7a-2f9e8d7c6b5a";
  t.title = "Morning \"brief\"";
  t.prompt = "Line one\nline two\t\x01 \xc3\xbc \x7f \\";
  t.agent_id = "agent-1";
  t.model = "fast";
  t.org_id = "org-1";
  t.user_id = "u1";
  RecurrenceRule rule;
  rule.freq = RecurrenceFreq::Weekly;
  rule.at_time = "09:00";
  rule.by_weekday = std::vector<std::uint8_t>{1, 3};
  rule.tz = "Europe/Berlin";
  t.schedule = Schedule::recurring(rule);
  t.enabled = true;
  t.next_run_at = "2026-01-05T08:00:00+00:00";
  // In the order of the fields: time, status, summary, thread, error, then the flags for
  // clarification and approval. The absent error and the false approval flag have no line in the
  // golden text.
  t.last_run = LastRun{"2025-12-29T08:00:03.120+00:00", "success", "Done", "task-6f1c", std::nullopt, true, false};
  t.suggestion_id = std::nullopt;
  // The largest value 32 unsigned bits can hold, so a writer going through a signed int would show
  // a negative number.
  t.run_count = 4294967295u;
  t.consecutive_failures = 0;
  t.consecutive_clarifications = 1;
  t.source = "suggestion";
  t.dev_mode = false;
  t.created_at = "2025-12-01T10:00:00Z";
  t.updated_at = "2025-12-29T08:00:03.120+00:00";
  t.schema_version = 2;
  return t;
}

constexpr std::string_view kFullTaskFile = R"([
  {
    "id": "6f1c2b1e-0a4d-4c1e-9b7a-2f9e8d7c6b5a",
    "title": "Morning \"brief\"",
    "prompt": "Line one\nline two\t\u0001 )" "\xc3\xbc \x7f" R"( \\",
    "agentId": "agent-1",
    "model": "fast",
    "orgId": "org-1",
    "userId": "u1",
    "schedule": {
      "kind": "recurring",
      "rule": {
        "freq": "weekly",
        "atTime": "09:00",
        "byWeekday": [
          1,
          3
        ],
        "tz": "Europe/Berlin"
      }
    },
    "enabled": true,
    "nextRunAt": "2026-01-05T08:00:00+00:00",
    "lastRun": {
      "at": "2025-12-29T08:00:03.120+00:00",
      "status": "success",
      "summary": "Done",
      "threadId": "task-6f1c",
      "needsClarification": true
    },
    "suggestionId": null,
    "runCount": 4294967295,
    "consecutiveFailures": 0,
    "consecutiveClarifications": 1,
    "source": "suggestion",
    "devMode": false,
    "createdAt": "2025-12-01T10:00:00Z",
    "updatedAt": "2025-12-29T08:00:03.120+00:00",
    "schemaVersion": 2
  }
])";

// The twelve required keys and nothing else.
constexpr std::string_view kMinimalRecord =
    R"({"id":"a","title":"","prompt":"p","agentId":"g","orgId":"o","userId":"u",)"
    R"("schedule":{"kind":"once","runAt":"2030-01-01T00:00:00+02:00"},"enabled":false,"source":"s",)"
    R"("devMode":true,"createdAt":"c","updatedAt":"d"})";

TEST(TaskFile, WritesTheGoldenTextAndReadsItBack) {
  std::vector<ScheduledTask> tasks{full_task()};
  EXPECT_EQ(write_task_file(tasks), kFullTaskFile);
  auto read = read_task_list(kFullTaskFile);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, tasks);
  EXPECT_EQ(write_task_file({}), "[]");
  // The list type is spelled out because the same function name also writes a single task.
  EXPECT_EQ(write_task_reply(std::vector<ScheduledTask>{}), "[]");
}

// The writers lay records out exactly as the library's two-space dump and compact dump do.
TEST(TaskFile, WritersMatchTheGeneralJsonLayout) {
  // Present but empty or zero: an empty weekday list and an interval of 0 must be laid out as the
  // general library does, not dropped as if they were absent.
  auto empty_days = full_task();
  std::get<RecurrenceRule>(empty_days.schedule.body).by_weekday = std::vector<std::uint8_t>{};
  std::get<RecurrenceRule>(empty_days.schedule.body).every_minutes = 0;
  auto once = full_task();
  once.schedule = Schedule::once("2030-01-01T00:00:00Z");
  once.last_run.reset();
  once.model.reset();
  // The length is given because the text begins with a zero byte, which would end a plain literal
  // at once. Five single bytes and the three of U+2028 make 8.
  once.title = std::string("\x00\x1f\x7f\"/\xe2\x80\xa8", 8);
  // No task, one task and two tasks, so that the empty brackets and the comma between records are
  // both covered.
  const std::vector<std::vector<ScheduledTask>> lists = {{}, {full_task()}, {empty_days, once}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    EXPECT_EQ(write_task_file(list), base::to_pretty(tasks_to_json(list)));
    EXPECT_EQ(write_task_reply(list), base::to_compact(tasks_to_json(list)));
    for (const auto& task : list) EXPECT_EQ(write_task_reply(task), base::to_compact(task.to_json()));
  }
}

// White space around the list is accepted. Optional keys come back as null, counters as 0 and the
// schema version as 1, and the writer puts out all twenty keys, not just those that were read.
TEST(TaskFile, MinimalRecordTakesTheDefaultsAndIsWrittenWhole) {
  auto read = read_task_list(std::string("\r\n\t [") + std::string(kMinimalRecord) + "]\n\n");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(write_task_reply((*read)[0]),
            R"({"id":"a","title":"","prompt":"p","agentId":"g","model":null,"orgId":"o","userId":"u",)"
            R"("schedule":{"kind":"once","runAt":"2030-01-01T00:00:00+02:00"},"enabled":false,"nextRunAt":null,)"
            R"("lastRun":null,"suggestionId":null,"runCount":0,"consecutiveFailures":0,"consecutiveClarifications":0,)"
            R"("source":"s","devMode":true,"createdAt":"c","updatedAt":"d","schemaVersion":1})");
}

// Unlike the task itself, which writes null for an absent value, the last run leaves out absent
// texts and false flags. The keys come out in declared order, whatever order they were read in.
TEST(TaskFile, LastRunWritesOnlyWhatIsThere) {
  struct Case {
    const char* last_run;
    const char* written;
  };
  // An empty summary is a value and is kept. The unknown key junk is skipped whole, so the
  // repeated key inside it is no error. Two elements are enough for the positional form.
  const Case cases[] = {
      {R"({"at":"t","status":"skipped"})", R"({"at":"t","status":"skipped"})"},
      {R"({"status":"x","at":"t","summary":null,"threadId":null,"error":null,"needsClarification":false,"needsApproval":false})",
       R"({"at":"t","status":"x"})"},
      {R"({"at":"t","status":"error","summary":"","error":"boom","needsApproval":true,"junk":[1,{"a":1,"a":2}]})",
       R"({"at":"t","status":"error","summary":"","error":"boom","needsApproval":true})"},
      {R"(["t","success"])", R"({"at":"t","status":"success"})"},
      {R"(["t","success","s","th","e",true,true])",
       R"({"at":"t","status":"success","summary":"s","threadId":"th","error":"e","needsClarification":true,"needsApproval":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_run);
    std::string record(kMinimalRecord);
    // Inserting at size minus 1 puts the text just before the closing brace.
    record.insert(record.size() - 1, std::string(",\"lastRun\":") + c.last_run);
    auto read = read_task_list("[" + record + "]");
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE((*read)[0].last_run.has_value());
    EXPECT_EQ(base::to_compact((*read)[0].last_run->to_json()), c.written);
  }
}

// Each key of the record, absent and null: read or fail.
TEST(TaskFile, EveryKeyFollowsItsAbsentAndNullRule) {
  const std::string full = write_task_reply(full_task());
  struct Case {
    const char* key;
    bool absent_reads;
    bool null_reads;
  };
  // Three groups: required keys fail both ways, nullable ones read both ways, and the counters and
  // schemaVersion have a default when absent but refuse null.
  const Case cases[] = {
      {"id", false, false},           {"title", false, false},
      {"prompt", false, false},       {"agentId", false, false},
      {"model", true, true},          {"orgId", false, false},
      {"userId", false, false},       {"schedule", false, false},
      {"enabled", false, false},      {"nextRunAt", true, true},
      {"lastRun", true, true},        {"suggestionId", true, true},
      {"runCount", true, false},      {"consecutiveFailures", true, false},
      {"consecutiveClarifications", true, false}, {"source", false, false},
      {"devMode", false, false},      {"createdAt", false, false},
      {"updatedAt", false, false},    {"schemaVersion", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto json = platform::OrderedJson::parse(full);
    json.erase(c.key);
    auto absent = read_task_list("[" + json.dump() + "]");
    EXPECT_EQ(absent.has_value(), c.absent_reads);
    // The text is compared only where the absent key is meant to fail and did, so a wrong outcome
    // is reported once, by the check above.
    if (!c.absent_reads && !absent) {
      EXPECT_EQ(absent.error(), std::string("missing field `") + c.key + "`");
    }
    // Assigning brings the erased key back with null, so both halves of a case work on the same
    // document.
    json[c.key] = nullptr;
    auto null = read_task_list("[" + json.dump() + "]");
    EXPECT_EQ(null.has_value(), c.null_reads);
  }
}

TEST(TaskFile, RefusesWhatBreaksTheRules) {
  std::string record(kMinimalRecord);
  // Adds raw text and not a JSON value, because a JSON object could not hold the repeated keys
  // that several cases need.
  auto with = [&](std::string extra) {
    std::string r = record;
    r.insert(r.size() - 1, "," + extra);
    return "[" + r + "]";
  };
  // Exchanges the schedule where it stands; adding a second one would be refused as a duplicate
  // before its content mattered.
  auto replace_schedule = [&](std::string schedule) {
    std::string r = record;
    // Has to match kMinimalRecord letter for letter: if it is not found, replace() throws
    // std::out_of_range.
    const std::string old = R"({"kind":"once","runAt":"2030-01-01T00:00:00+02:00"})";
    r.replace(r.find(old), old.size(), schedule);
    return "[" + r + "]";
  };
  struct Case {
    const char* what;
    std::string text;
    const char* error;  // nullptr: reads
  };
  // Counters take 4294967295 but not one more, and only integer notation: -0 and 1e2 count as
  // floating point even though their values are whole. Repeated keys are refused in the record
  // itself, known or not, but ignored within the value of an unknown key. Two tasks with the same
  // id are no reading error.
  const Case cases[] = {
      {"a repeated known key", with(R"("title":"again")"), "duplicate field `title`"},
      {"a repeated unknown key", with(R"("x":1,"x":2)"), "duplicate field `x`"},
      {"an unknown key, any value", with(R"("x":{"deep":[1,{"k":1,"k":2}]})"), nullptr},
      {"runCount 4294967295", with(R"("runCount":4294967295)"), nullptr},
      {"runCount 4294967296", with(R"("runCount":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {"negative counter", with(R"("consecutiveFailures":-1)"), "invalid value: integer `-1`, expected u32"},
      {"minus zero", with(R"("runCount":-0)"), "invalid type: floating point `-0.0`, expected u32"},
      {"fraction", with(R"("runCount":1.5)"), "invalid type: floating point `1.5`, expected u32"},
      {"exponent form", with(R"("runCount":1e2)"), "invalid type: floating point `100.0`, expected u32"},
      {"counter as text", with(R"("runCount":"1")"), "invalid type: string \"1\", expected u32"},
      {"lastRun without status", with(R"("lastRun":{"at":"t"})"), "missing field `status`"},
      {"lastRun flag null", with(R"("lastRun":{"at":"t","status":"s","needsApproval":null})"),
       "invalid type: null, expected a boolean"},
      {"lastRun repeated key", with(R"("lastRun":{"at":"t","status":"s","at":"u"})"), "duplicate field `at`"},
      {"lastRun too long", with(R"("lastRun":["t","s",null,null,null,false,false,1])"),
       "invalid length 8, expected fewer elements in array"},
      {"lastRun too short", with(R"("lastRun":["t"])"), "invalid length 1, expected struct LastRun with 7 elements"},
      {"schemaVersion 2 kept", with(R"("schemaVersion":2)"), nullptr},
      {"a repeated schedule", with(R"("schedule":{"kind":"never"})"), "duplicate field `schedule`"},
      {"a bad schedule", replace_schedule(R"({"kind":"never"})"),
       "unknown variant `never`, expected `once` or `recurring`"},
      {"a schedule with a repeated body key", replace_schedule(R"({"kind":"once","runAt":"a","runAt":"b"})"),
       "duplicate field `runAt`"},
      {"a single object", std::string(kMinimalRecord), "invalid type: map, expected a sequence"},
      {"empty file", "", "x"},
      {"only white space", " \n", "x"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "byte-order mark before the value at byte 1"},
      {"trailing text", "[] x", "x"},
      {"a second value", "[] []", "x"},
      {"truncated", "[" + record.substr(0, 40), "x"},
      {"comment", "[] // no", "x"},
      {"two tasks with one id", "[" + record + "," + record + "]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_task_list(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      // "x" marks cases that only have to fail; the wording of those errors is left open.
      if (std::string_view(c.error) != "x") {
        EXPECT_EQ(read.error(), c.error);
      }
    }
  }
  // A boolean given as text.
  auto text_bool = read_task_list(R"([{"id":"a","title":"","prompt":"p","agentId":"g","orgId":"o","userId":"u",)"
                                  R"("schedule":["once","x"],"enabled":"true","source":"s","devMode":true,"createdAt":"c","updatedAt":"d"}])");
  ASSERT_FALSE(text_bool.has_value());
  EXPECT_EQ(text_bool.error(), "invalid type: string \"true\", expected a boolean");
}

TEST(TaskFile, PositionalRecordsReadByDeclaredOrder) {
  // Nineteen values, one short of the full record: only schemaVersion at the end is left off, and
  // it then takes its default of 1. A twentieth value sets it, and a twenty-first is refused.
  const std::string values19 =
      R"("a","t","p","g",null,"o","u",["once","x"],true,null,null,null,1,2,3,"s",false,"c","d")";
  auto read = read_task_list("[[" + values19 + "]]");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)[0].schema_version, 1u);
  EXPECT_EQ((*read)[0].consecutive_clarifications, 3u);
  auto twenty = read_task_list("[[" + values19 + ",7]]");
  ASSERT_TRUE(twenty.has_value()) << twenty.error();
  EXPECT_EQ((*twenty)[0].schema_version, 7u);
  // Nine values end before required fields such as source, so this is an error and is not filled
  // up with defaults.
  auto short_form = read_task_list(R"([["a","t","p","g",null,"o","u",["once","x"],true]])");
  ASSERT_FALSE(short_form.has_value());
  EXPECT_EQ(short_form.error(), "invalid length 9, expected struct ScheduledTask with 20 elements");
  auto long_form = read_task_list("[[" + values19 + ",7,8]]");
  ASSERT_FALSE(long_form.has_value());
  EXPECT_EQ(long_form.error(), "invalid length 21, expected fewer elements in array");
}

TEST(TaskFile, TextsAreKeptVerbatimAndUnknownKeysDropped) {
  std::string record(kMinimalRecord);
  // The date has an offset and a short fraction, and the model is empty: a reader that parsed and
  // reformatted dates or turned empty texts into null would be caught below.
  record.insert(record.size() - 1, R"(,"legacy":true,"nextRunAt":"2026-01-01T10:00:00.5-01:00","model":"")");
  auto read = read_task_list("[" + record + "]");
  ASSERT_TRUE(read.has_value()) << read.error();
  std::string written = write_task_reply((*read)[0]);
  EXPECT_EQ(written.find("legacy"), std::string::npos);
  EXPECT_NE(written.find(R"("nextRunAt":"2026-01-01T10:00:00.5-01:00")"), std::string::npos);
  EXPECT_NE(written.find(R"("model":"")"), std::string::npos);
  EXPECT_NE(written.find(R"("runAt":"2030-01-01T00:00:00+02:00")"), std::string::npos);
}

TEST(TaskArgument, ReadsAParsedValueByTheSameRules) {
  // Goes through the general JSON value, not the stored text, and must give the same field errors
  // as reading a file.
  auto json = platform::OrderedJson::parse(std::string(kMinimalRecord));
  auto task = ScheduledTask::read_json(json);
  ASSERT_TRUE(task.has_value()) << task.error();
  EXPECT_EQ(task->id, "a");
  json.erase("devMode");
  EXPECT_EQ(ScheduledTask::read_json(json).error(), "missing field `devMode`");
  EXPECT_EQ(ScheduledTask::read_json(platform::OrderedJson("x")).error(),
            "invalid type: string \"x\", expected struct ScheduledTask");
  // A copy shares nothing with its source.
  ScheduledTask original = full_task();
  ScheduledTask copy = original;
  // Changes the copy where it holds nested data, a weekday list and the last run, as shared
  // storage would show there first.
  std::get<RecurrenceRule>(copy.schedule.body).by_weekday->push_back(5);
  copy.last_run->summary = "changed";
  EXPECT_EQ(original, full_task());
}

}  // namespace
}  // namespace zorvi::scheduler

namespace zorvi::scheduler {
namespace {

// The stored reader's own UTF-8 check agrees with the shared one on the hard cases.
// The writer copies text by blocks and words: every length around their sizes, with each kind
// of byte that is not a plain copy at every place, is written as the general library writes the
// text (repaired first where it is not UTF-8).
TEST(StoredText, WritesEveryLengthAndPlaceAsTheGeneralWriterDoes) {
  // Characters with a short escape, control characters, bytes copied as they are, whole multi-byte
  // characters, and three broken sequences: a lone 0xff, a cut-off character and an encoded
  // surrogate.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "/", "\xc3\xbc", "\xe2\x80\xa8",
                                  "\xf0\x9f\x98\x80", "\xff", "\xe2\x82", "\xed\xa0\x80"};
  std::size_t failures = 0;
  // Lengths 0 to 40 with the special text at each place give 861 texts for each special, so it
  // falls on, before and after the block borders.
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const auto& special : specials) {
        const std::string text = std::string(at, 'a') + special + std::string(n - at, 'z');
        const std::string expected = base::to_compact(platform::OrderedJson(base::utf8_lossy(text)));
        // A reused buffer, longer than the text, must not show through.
        JsonTextWriter out(true, std::string(100, '#'));
        out.string(text);
        const std::string written = out.take();
        // The counter goes up for each mismatch, but only the first five are printed, so a broken
        // writer does not flood the output with thousands of texts.
        if (written != expected && ++failures <= 5) {
          ADD_FAILURE() << testing::PrintToString(text) << " gave " << testing::PrintToString(written);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

TEST(StoredText, RefusesExactlyWhatIsNotUtf8) {
  // Many come in pairs on either side of a limit: e0 80 af is overlong and e0 a0 80 is the first
  // allowed, ed 9f bf comes just before the surrogates, and f4 8f bf bf is U+10FFFF with f4 90 80
  // 80 beyond it. The ones with letters in front place a character around the eighth byte.
  const std::string cases[] = {
      "plain ascii that is longer than eight bytes",
      "\xc3\xbc",             "\xc3",          "\xc0\xaf",          "\xc1\xbf",         "\xe0\x80\xaf",
      "\xe0\xa0\x80",         "\xed\x9f\xbf",  "\xed\xa0\x80",      "\xef\xbf\xbf",     "\xf0\x8f\xbf\xbf",
      "\xf0\x90\x80\x80",     "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff",
      "\x80",                 "abcdefg\xe2\x82", "abcdefgh\xe2\x82\xac", "\xe2\x82\xac\xe2\x82",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    const std::string text = "[\"" + bytes + "\"]";  // the document points into it
    auto doc = StoredDocument::parse(text);
    // The shared check decides what is expected, so the list above needs no verdicts of its own.
    EXPECT_EQ(doc.has_value(), base::is_valid_utf8(bytes));
    if (doc) {
      EXPECT_EQ(doc->root().first().string(), bytes);
    }
  }
  // Escapes decode, surrogate pairs included; lone surrogates are refused.
  auto escaped = StoredDocument::parse(R"(["\u00fc\ud83d\ude00\/\b\f\n\r\t\"\\"])");
  ASSERT_TRUE(escaped.has_value()) << escaped.error();
  EXPECT_EQ(escaped->root().first().string(), "\xc3\xbc\xf0\x9f\x98\x80/\b\f\n\r\t\"\\");
  EXPECT_FALSE(StoredDocument::parse(R"(["\ud83d"])").has_value());
  EXPECT_FALSE(StoredDocument::parse(R"(["\ude00"])").has_value());
  EXPECT_FALSE(StoredDocument::parse("[\"a\tb\"]").has_value());  // a raw control character
  // JSON allows no leading zero, and requires a digit after the point. 1e400 is well formed but
  // lies beyond the range of a double.
  EXPECT_FALSE(StoredDocument::parse("[01]").has_value());
  EXPECT_FALSE(StoredDocument::parse("[1.]").has_value());
  EXPECT_FALSE(StoredDocument::parse("[1e400]").has_value());
  // Nesting has a limit between 100 and 200 levels: the deeper text is refused with an error
  // although its brackets match.
  EXPECT_FALSE(StoredDocument::parse(std::string(200, '[') + std::string(200, ']')).has_value());
  EXPECT_TRUE(StoredDocument::parse(std::string(100, '[') + std::string(100, ']')).has_value());
}

}  // namespace
}  // namespace zorvi::scheduler
