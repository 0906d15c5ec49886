/*
 * Reads JSON payloads into typed input records and checks either the refusal or the fields that
 * come out. A template helper reduces one read to a string, so a single table can hold accepted
 * and refused payloads for many record types. A second test looks at defaults and at values that
 * must come through unchanged. The id of a watch to cancel has its own reader with its own
 * message, and therefore its own table.
 */
#include <gtest/gtest.h>

#include "files/file_command_input.h"

namespace zorvi::files {
namespace {

using platform::OrderedJson;

OrderedJson parse(const char* text) { return OrderedJson::parse(text); }

// One payload read into one record: "ok" or the error message.
template <class T>
std::string outcome(const char* payload) {
  auto r = parse_command_input<T>(parse(payload));
  if (r) return "ok";
  // Checked here for each refusal, so the table has to compare only the message. An ASSERT would
  // not compile in this function, because it returns a value.
  EXPECT_EQ(r.error().code, code::kInvalidPayload);
  return r.error().message;
}

constexpr const char* kInvalid = "The command payload is invalid.";

TEST(FileCommandInput, PayloadTable) {
  struct Case {
    const char* what;
    // Each instantiation of outcome has this same signature, whatever record it reads, which lets
    // rows for different records share one array.
    std::string (*read)(const char*);
    const char* payload;
    const char* expected;
  };
  // A limit must be a JSON integer from 0 to 18446744073709551615 (2^64 - 1): one more is refused,
  // and so are 1.0 and 1e2, although their values are whole. An array payload is read by position.
  // For a listing, ["/a",null] is enough because the limit may be left out, but ["/a"] lacks the
  // cursor and four elements are too many. A key left out and a key set to null differ as well: a
  // null limit or mode is refused, a null cursor is not.
  const Case cases[] = {
      {"stat ignores other keys", &outcome<PathInput>, R"({"path":"/a","Path":[1],"x":null})", "ok"},
      {"stat without path", &outcome<PathInput>, R"({"Path":"/a"})", kInvalid},
      {"list null cursor", &outcome<ListInput>, R"({"path":"/a","cursor":null})", "ok"},
      {"list null limit", &outcome<ListInput>, R"({"path":"/a","limit":null})", kInvalid},
      {"limit 0", &outcome<ListInput>, R"({"path":"/a","limit":0})", "ok"},
      {"limit max u64", &outcome<ListInput>, R"({"path":"/a","limit":18446744073709551615})", "ok"},
      {"limit past u64", &outcome<ListInput>, R"({"path":"/a","limit":18446744073709551616})", kInvalid},
      {"limit -1", &outcome<ListInput>, R"({"path":"/a","limit":-1})", kInvalid},
      {"limit fraction", &outcome<ListInput>, R"({"path":"/a","limit":1.0})", kInvalid},
      {"limit exponent", &outcome<ListInput>, R"({"path":"/a","limit":1e2})", kInvalid},
      {"limit string", &outcome<ListInput>, R"({"path":"/a","limit":"5"})", kInvalid},
      {"write empty content", &outcome<WriteInput>, R"({"path":"/a","content":""})", "ok"},
      {"write odd mode", &outcome<WriteInput>, R"({"path":"/a","content":"","mode":"CREATE"})", "ok"},
      {"write null mode", &outcome<WriteInput>, R"({"path":"/a","content":"","mode":null})", kInvalid},
      {"mkdir string recursive", &outcome<MkdirInput>, R"({"path":"/a","recursive":"yes"})", kInvalid},
      {"move without destination", &outcome<MoveInput>, R"({"sourcePath":"/a"})", kInvalid},
      {"upload null headers", &outcome<UploadInput>,
       R"({"path":"/a","uploadUrl":"u","expiresAt":"e","requiredHeaders":null})", kInvalid},
      {"upload numeric header", &outcome<UploadInput>,
       R"({"path":"/a","uploadUrl":"u","expiresAt":"e","requiredHeaders":{"x":1}})", kInvalid},
      {"search without query", &outcome<SearchInput>, R"({"path":"/a"})", kInvalid},
      {"null payload", &outcome<PathInput>, "null", kInvalid},
      {"true payload", &outcome<ReadInput>, "true", kInvalid},
      {"number payload", &outcome<ListInput>, "42", kInvalid},
      {"string payload", &outcome<SearchInput>, R"("/a")", kInvalid},
      {"empty array", &outcome<PathInput>, "[]", kInvalid},
      {"array of one text", &outcome<PathInput>, R"(["/a"])", "ok"},
      {"list array path and null", &outcome<ListInput>, R"(["/a",null])", "ok"},
      {"list array path only", &outcome<ListInput>, R"(["/a"])", kInvalid},
      {"list array of four", &outcome<ListInput>, R"(["/a",null,5,1])", kInvalid},
      {"watch array without last", &outcome<WatchInput>, R"(["/a",true,null,5,"w"])", kInvalid},
      {"watch array whole", &outcome<WatchInput>, R"(["/a",true,null,5,"w","t"])", "ok"},
      {"upload array of three", &outcome<UploadInput>, R"(["/a","u",{}])", kInvalid},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(c.payload), c.expected);
  }
}

TEST(FileCommandInput, DefaultsAndValuesAsSent) {
  auto list = parse_command_input<ListInput>(parse(R"({"path":" /a ","cursor":null})"));
  ASSERT_TRUE(list);
  // The spaces around the path survive: reading does not trim it.
  EXPECT_EQ(list->path, " /a ");
  EXPECT_FALSE(list->cursor);
  EXPECT_EQ(list->limit, 100u);

  auto read = parse_command_input<ReadInput>(parse(R"({"path":"/f"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 0u);
  EXPECT_EQ(read->max_bytes, 65536u);

  auto search = parse_command_input<SearchInput>(parse(R"({"query":"q"})"));
  ASSERT_TRUE(search);
  EXPECT_FALSE(search->path);
  EXPECT_FALSE(search->cursor);
  EXPECT_EQ(search->limit, 50u);

  auto write = parse_command_input<WriteInput>(parse(R"({"path":"/f","content":""})"));
  ASSERT_TRUE(write);
  // The mode stays plain text at this stage. The table above shows "CREATE" being accepted too, so
  // a reader of this record cannot take a known mode for granted.
  EXPECT_EQ(write->mode, "create");

  auto mkdir = parse_command_input<MkdirInput>(parse(R"({"path":"/d"})"));
  auto del = parse_command_input<DeleteInput>(parse(R"({"path":"/d"})"));
  auto move = parse_command_input<MoveInput>(parse(R"({"sourcePath":"/a","destinationPath":"/b"})"));
  ASSERT_TRUE(mkdir && del && move);
  EXPECT_FALSE(mkdir->recursive);
  EXPECT_FALSE(del->recursive);
  EXPECT_FALSE(move->overwrite);

  auto watch = parse_command_input<WatchInput>(parse(R"({"path":"/d","watchId":"w","threadId":"t"})"));
  ASSERT_TRUE(watch);
  EXPECT_TRUE(watch->recursive);
  EXPECT_EQ(watch->timeout_seconds, 600u);

  // The two header names differ only in case; a map that ignored case would keep one entry and
  // fail the size check.
  auto upload = parse_command_input<UploadInput>(
      parse(R"({"path":"/f","uploadUrl":"u","expiresAt":"e","requiredHeaders":{"X-Amz-A":"1","x-amz-a":"2"}})"));
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->required_headers.size(), 2u);  // names kept in their own case
  EXPECT_EQ(upload->required_headers.at("X-Amz-A"), "1");
}

TEST(FileCommandInput, WatchCancelTakesAnyStringWatchId) {
  struct Case {
    const char* payload;
    // No value means the payload must be refused. An empty string is an id that must be accepted,
    // so the two cases need an optional to stay apart.
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"watchId":""})", ""},
      {R"({"watchId":"{ABC}","x":1})", "{ABC}"},
      {R"({})", std::nullopt},
      {R"({"watchId":null})", std::nullopt},
      {R"({"watchId":7})", std::nullopt},
      {R"(["w"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = parse_watch_cancel_id(parse(c.payload));
    if (c.id) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, code::kInvalidPayload);
      // A missing id, an id of the wrong type and a payload that is no object all give this one
      // message, not the general one in kInvalid.
      EXPECT_EQ(r.error().message, "watchId is required.");
    }
  }
}

}  // namespace
}  // namespace zorvi::files
