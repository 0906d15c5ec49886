// A recording of the whole client as a black box: the synthetic devices scripted through the
// control protocol, the commands invoked from the main page, the spool read back from disk.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/headless_process.h"
#include "wav_file.h"

namespace zorvi::meetings {
namespace {

namespace fs = std::filesystem;
using zorvi::testing::HeadlessProcess;
using zorvi::testing::Json;
using zorvi::testing::XdgHome;

// The recordings folder under the client's cache folder.
fs::path recordings_folder(const XdgHome& home) {
  // The search goes by name at any depth, so it doesn't depend on the folders in between. An empty
  // path comes back when no such folder exists, and the iterator throws when "cache" itself is
  // missing.
  for (const auto& e : fs::recursive_directory_iterator(home.root() / "cache"))
    if (e.is_directory() && e.path().filename() == "recordings") return e.path();
  return {};
}

// The result is in raw 16-bit units, so a sine with peak P gives P / sqrt(2). No samples give 0
// instead of a division by zero.
double rms(const std::vector<std::int16_t>& x) {
  double sum = 0;
  // The sum is kept in double because two squares of -32768 (1,073,741,824 each) would already
  // overflow a 32-bit int.
  for (auto v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// GoogleTest builds a new fixture for each test, so each test gets its own home and a cursor back
// at 0. The cursor belongs to one client's lines: a second client in the same test would need it
// reset.
class HeadlessRecordingTest : public ::testing::Test {
 protected:
  // A missing reply is reported without ending the test, and null is returned. The caller's own
  // check on "ok" or "value" then decides whether to go on.
  Json invoke(HeadlessProcess& client, const std::string& name, Json args = Json::object()) {
    auto reply = client.request({{"invoke", name}, {"args", args}});
    EXPECT_TRUE(reply) << name << ": " << client.stderr_text();
    return reply ? *reply : Json();
  }

  // A line already read on the way to a reply, or the next one to come.
  std::optional<Json> line(HeadlessProcess& client, const std::function<bool(const Json&)>& match) {
    // Events can arrive while a request waits for its reply. The search therefore starts with the
    // buffered lines, from the cursor on, and waits for new ones only when none of those match.
    for (std::size_t i = seen_before_; i < client.seen().size(); ++i)
      if (match(client.seen()[i])) {
        // Moving past the match keeps one line from answering two calls, so the recording's "set"
        // can't pass for the save's later on. Lines skipped before the match are passed over too,
        // so callers must ask in the order the lines arrive.
        seen_before_ = i + 1;
        return client.seen()[i];
      }
    auto next = client.wait_for(match);
    // Everything buffered by now has been tried or passed over, even when the wait brought
    // nothing, so the next search starts at the end.
    seen_before_ = client.seen().size();
    return next;
  }

  XdgHome home;
  std::size_t seen_before_ = 0;
};

// The default "" lets lines without a service simply not match. The step is recognised by its key
// alone, "set" or "clear", whatever its value.
bool power_line(const Json& l, const char* step) { return l.value("service", "") == "power" && l.contains(step); }

TEST_F(HeadlessRecordingTest, RecordsAScriptedToneWithLevelsAndKeepsTheSystemAwake) {
  HeadlessProcess client(home);
  // With the output scripted as null only the microphone can open, which is why systemAudio is
  // false below and the right channel of the file is silent.
  auto scripted = client.request(
      {{"emit", "headless-audio://script"},
       {"payload",
        {{"input", {{"name", "Scripted Mic"}, {"signal", "tone"}, {"frequency", 440}, {"amplitude", 0.5},
                    {"rate", 44100}, {"channels", 1}, {"format", "i16"}}},
         {"output", nullptr}}}});
  ASSERT_TRUE(scripted);

  auto started = invoke(client, "start_meeting_capture");
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["value"], (Json{{"mic", true}, {"systemAudio", false}}));
  auto power = line(client, [](const Json& l) { return power_line(l, "set"); });
  ASSERT_TRUE(power);
  EXPECT_EQ((*power)["reason"], "Zorvi is recording a meeting");

  // Events of 0.5 or less don't match, so a quiet first event can't end the wait.
  auto level = line(client, [](const Json& l) {
    return l.value("event", "") == "meeting-capture://level" && l["payload"].is_number() && l["payload"] > 0.5;
  });
  ASSERT_TRUE(level) << "no level event for the tone";
  EXPECT_EQ((*level)["target"], "*");

  // The name is asked for while the recording runs, both to watch the file grow and to compare
  // with the answer of the stop.
  auto spool = invoke(client, "active_meeting_spool");
  // Four buffers on disk: more than 8000 frames captured.
  ASSERT_TRUE(testing::wait_for_spool_bytes(
      recordings_folder(home) / fs::path(spool["value"].get<std::string>()).filename(), 4 * 8192));
  auto stopped = invoke(client, "stop_meeting_capture");
  ASSERT_EQ(stopped["ok"], true) << stopped.dump();
  EXPECT_EQ(stopped["value"], spool["value"]);
  auto wav = testing::read_wav(recordings_folder(home) / fs::path(stopped["value"].get<std::string>()).filename());
  ASSERT_TRUE(wav);
  // 4 * 8192 bytes at 4 bytes a stereo frame are 8192 frames, a few less for the WAV header, hence
  // a bound of 8000.
  EXPECT_GT(wav->left.size(), 8000u);
  // Amplitude 0.5 is a peak of about 16383, so the expected value is about 11585. The tolerance of
  // 1000 leaves room for the conversion from 44100 Hz samples.
  EXPECT_NEAR(rms(wav->left), 16383.0 / std::sqrt(2.0), 1000.0);
  EXPECT_EQ(rms(wav->right), 0.0);
  EXPECT_TRUE(line(client, [](const Json& l) { return power_line(l, "clear"); }));

  // The save asks for its own hold, after the recording's was cleared, and the reason text tells
  // the two apart.
  EXPECT_EQ(invoke(client, "begin_save_keep_awake")["value"], nullptr);
  auto save = line(client, [](const Json& l) { return power_line(l, "set"); });
  ASSERT_TRUE(save);
  EXPECT_EQ((*save)["reason"], "Zorvi is saving a meeting recording");
  EXPECT_EQ(invoke(client, "end_save_keep_awake")["value"], nullptr);
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
}

TEST_F(HeadlessRecordingTest, MissingDevicesAreRefusedAndLeaveNoFile) {
  HeadlessProcess client(home);
  ASSERT_TRUE(client.request({{"emit", "headless-audio://script"}, {"payload", {{"input", nullptr}, {"output", nullptr}}}}));
  auto started = invoke(client, "start_meeting_capture");
  EXPECT_EQ(started["ok"], false);
  EXPECT_EQ(started["error"], "Couldn't capture any audio \u2014 no microphone or system audio was available.");
  auto folder = recordings_folder(home);
  // The folder exists although the start was refused, so the next check proves that no file was
  // left in it.
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(invoke(client, "stop_meeting_capture")["error"], "No recording in progress.");
  EXPECT_EQ(client.finish(), 0);
  // The log is searched only after the client has ended, when nothing more can be written to it.
  EXPECT_NE(client.stderr_text().find("[meeting_capture] neither microphone nor system audio could be opened"),
            std::string::npos);
}

// Quitting while recording keeps everything captured in a finished file.
TEST_F(HeadlessRecordingTest, QuittingMidRecordingLeavesACompleteWav) {
  HeadlessProcess client(home);
  // No script is sent here, so the recording runs on the devices the headless client has by
  // default.
  ASSERT_EQ(invoke(client, "start_meeting_capture")["ok"], true);
  auto spool = invoke(client, "active_meeting_spool")["value"].get<std::string>();
  // Five buffers on disk: more than 10000 frames captured.
  ASSERT_TRUE(testing::wait_for_spool_bytes(recordings_folder(home) / fs::path(spool).filename(), 5 * 8192));
  // The client is ended with the capture still running and no stop command sent, so the file can
  // only have been completed on the way out.
  EXPECT_EQ(client.finish(), 0) << client.stderr_text();
  auto wav = testing::read_wav(recordings_folder(home) / fs::path(spool).filename());
  ASSERT_TRUE(wav);
  EXPECT_GT(wav->left.size(), 9000u);  // well past the last flush of the header
}

}  // namespace
}  // namespace zorvi::meetings
