// The recording commands as the dispatcher runs them, on the headless backend's services.
#include <gtest/gtest.h>

#include <thread>

#include "meetings/module.h"
#include "shell/command_call.h"
#include "support/temp_dir.h"
#include "wav_file.h"

namespace zorvi::meetings {
namespace {

using shell::testing::call;
using shell::testing::FakeApp;
using platform::OrderedJson;

// Every test runs the commands in this process against a fresh app whose data folder is a
// temporary one, so the spools can be read straight from disk.
class MeetingCommandsTest : public ::testing::Test {
 protected:
  MeetingCommandsTest() {
    // The folder is set before the states are installed, so they never see another one.
    app->paths().app_data = dir.path();
    EXPECT_TRUE(install_states(*app).has_value());
  }
  // The module is shut down in the destructor's body, while the app and the folder, destroyed only
  // afterwards, still exist.
  ~MeetingCommandsTest() override { exit(*app); }

  testsupport::TempDir dir;
  std::shared_ptr<FakeApp> app = FakeApp::make();
};

TEST_F(MeetingCommandsTest, RecordsTheHeadlessDevicesAndSendsLevels) {
  // The page has to be listening before the capture starts, or the first levels would have nobody
  // to go to.
  app->page_listens("main", "meeting-capture://level");
  auto started = call(*app, "start_meeting_capture");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started.value().dump(), R"({"mic":true,"systemAudio":true})");
  auto active = call(*app, "active_meeting_spool");
  ASSERT_TRUE(active.value().is_string());

  // One buffer on disk: more than 2000 frames captured.
  ASSERT_TRUE(testing::wait_for_spool_bytes(dir / active.value().get<std::string>(), 8192));
  auto stopped = call(*app, "stop_meeting_capture");
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped.value(), active.value());
  auto wav = testing::read_wav(dir / stopped.value().get<std::string>());
  ASSERT_TRUE(wav);
  // 8192 bytes at 4 bytes a stereo frame are 2048 frames, a little less with the header taken off,
  // so 1600 leaves a margin.
  EXPECT_GT(wav->left.size(), 1600u);
  EXPECT_EQ(call(*app, "active_meeting_spool").value(), OrderedJson(nullptr));

  auto deliveries = app->deliveries();
  ASSERT_FALSE(deliveries.empty());
  for (const auto& d : deliveries) {
    EXPECT_EQ(d.name, "meeting-capture://level");
    // The text is compared, not the number, so a level written as the integer 0 would fail.
    EXPECT_EQ(d.payload.dump(), "0.0");  // the headless devices play silence
  }
}

TEST_F(MeetingCommandsTest, AnswersOfTheSmallCommands) {
  // `answer` serves both outcomes: the value of a command that succeeds and the error text of one
  // that is refused.
  struct Case {
    const char* name;
    OrderedJson args;
    bool ok;
    OrderedJson answer;
  };
  // The cases share one app and run in order. Stopping without a recording is an error while
  // cancelling is not. The save hold may be begun twice in a row and ended twice in a row: the
  // second end has nothing left to release and still answers null.
  const Case cases[] = {
      {"stop_meeting_capture", OrderedJson::object(), false, "No recording in progress."},
      {"cancel_meeting_capture", OrderedJson::object(), true, nullptr},
      {"active_meeting_spool", OrderedJson::object(), true, nullptr},
      {"set_meeting_detection_enabled", {{"enabled", true}}, true, nullptr},
      {"set_meeting_detection_enabled", OrderedJson::object(), false,
       "invalid args `enabled` for command `set_meeting_detection_enabled`: command set_meeting_detection_enabled "
       "missing required key enabled"},
      {"begin_save_keep_awake", OrderedJson::object(), true, nullptr},
      {"begin_save_keep_awake", OrderedJson::object(), true, nullptr},
      {"end_save_keep_awake", OrderedJson::object(), true, nullptr},
      {"end_save_keep_awake", OrderedJson::object(), true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto r = call(*app, c.name, c.args);
    ASSERT_TRUE(r.dispatched);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.value(), c.answer);
  }
}

// The arguments are read completely before the refusal, so a malformed call is told what is wrong
// with it and a well-formed one is told about the platform.
TEST_F(MeetingCommandsTest, FileBackedPlaybackReadsItsArgumentThenRefuses) {
  const std::string macos = "File-backed WAV playback is available on macOS only.";
  // The size is the largest unsigned 64-bit value, 2^64 - 1, and has to get through unharmed. The
  // time is a string of digits, and a case below shows that a plain number is refused there.
  OrderedJson source{{"sizeBytes", 18446744073709551615ull}, {"modifiedNs", "1700000000000000000"}};
  // Everything here is odd but of the right type: the largest u32 as segment, an empty path, an
  // identifier with "../" and an unknown key. It is accepted as an argument, because this step
  // judges types and ranges, not meaning.
  OrderedJson part{{"apiBase", "https://api.example"}, {"meetingId", "m/../x"}, {"segment", 4294967295u},
                   {"path", ""}, {"partIndex", 0}, {"source", source}, {"expectedUid", "u"}, {"extra", 1}};
  // Gives the valid part with one field replaced or removed, so each failing case has exactly one
  // thing wrong. It works on a copy and leaves `part` as it was for the next case.
  auto with = [&](const char* key, OrderedJson value) {
    OrderedJson p = part;
    // A discarded value stands for "remove this field". Null can't do that, because a field that
    // is null is a case of its own with a different error.
    if (value.is_discarded()) p.erase(key);
    else p[key] = value;
    return OrderedJson{{"input", p}};
  };
  // Changes one field inside `source` and passes the result through with(), so the rest of the
  // part stays valid.
  auto source_with = [&](const char* key, OrderedJson value) {
    OrderedJson s = source;
    s[key] = value;
    return with("source", s);
  };
  const std::string part_prefix = "invalid args `input` for command `upload_meeting_wav_part`: ";
  struct Case {
    const char* name;
    const char* command;
    OrderedJson args;
    std::string error;
  };
  const OrderedJson gone = OrderedJson(OrderedJson::value_t::discarded);
  // The error depends on how a number misses: -1 and 4294967296 (2^32, one past the largest u32)
  // are integers and so an "invalid value", while 2.5 is an "invalid type". The plan's input may
  // also be an array, read by position as the path and then the expected uid.
  const Case cases[] = {
      {"plan, complete", "plan_meeting_wav", {{"input", {{"path", "x"}, {"expectedUid", ""}}}}, macos},
      {"plan, by position", "plan_meeting_wav", {{"input", {"x", "u"}}}, macos},
      {"plan, empty", "plan_meeting_wav", OrderedJson::object(),
       "invalid args `input` for command `plan_meeting_wav`: command plan_meeting_wav missing required key input"},
      {"plan, null path", "plan_meeting_wav", {{"input", {{"path", nullptr}, {"expectedUid", "u"}}}},
       "invalid args `input` for command `plan_meeting_wav`: invalid type: null, expected a string"},
      {"part, complete", "upload_meeting_wav_part", {{"input", part}}, macos},
      {"part, empty", "upload_meeting_wav_part", OrderedJson::object(),
       part_prefix + "command upload_meeting_wav_part missing required key input"},
      {"segment -1", "upload_meeting_wav_part", with("segment", -1), part_prefix + "invalid value: integer `-1`, expected u32"},
      {"segment 2^32", "upload_meeting_wav_part", with("segment", 4294967296ull),
       part_prefix + "invalid value: integer `4294967296`, expected u32"},
      {"partIndex 2.5", "upload_meeting_wav_part", with("partIndex", 2.5),
       part_prefix + "invalid type: floating point `2.5`, expected u32"},
      {"sizeBytes -1", "upload_meeting_wav_part", source_with("sizeBytes", -1),
       part_prefix + "invalid value: integer `-1`, expected u64"},
      {"modifiedNs a number", "upload_meeting_wav_part", source_with("modifiedNs", 5),
       part_prefix + "invalid type: integer `5`, expected a string"},
      {"source missing", "upload_meeting_wav_part", with("source", gone), part_prefix + "missing field `source`"},
      {"path null", "upload_meeting_wav_part", with("path", nullptr), part_prefix + "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(*app, c.command, c.args);
    ASSERT_TRUE(r.dispatched);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the calls, not even the well-formed ones, may leave a recordings folder behind.
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir / "recordings", ec));
}

}  // namespace
}  // namespace zorvi::meetings
