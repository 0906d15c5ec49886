/*
 * Runs the capture loop synchronously on synthetic devices and checks the WAV, the log lines, the
 * readiness message and the reported levels. The loop's sleep is replaced by a callback that feeds
 * samples and may set the stop flag, so a recording advances by tick count and not by real time. A
 * tick sleeps first and drains afterwards: what is fed in sleep t can be on disk in sleep t+1 at
 * the earliest. The microphone goes to the left channel and the output device's loopback to the
 * right, with zeros for a side that has nothing to give.
 */
#include "meetings/capture_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine_fixture.h"
#include "meetings/spool_writer.h"
#include "support/temp_dir.h"
#include "wav_file.h"

namespace zorvi::meetings {
namespace {

using namespace testing;

// Runs a recording on the test's thread; the tick's sleep calls `on_tick` with the tick's
// number (from 1), which feeds the devices and may ask to stop.
class CaptureEngineTest : public ::testing::Test {
 protected:
  // Both sides are present by default. A test that needs another setup removes or replaces a
  // device before it calls `record`, since the devices are opened at the start of the run.
  CaptureEngineTest() {
    host->set_device(Side::Input, fed_device("Desk Mic"));
    host->set_device(Side::Output, fed_device("Speakers"));
  }

  // Returns only when the capture has ended, so the callbacks may use the fixture and the test's
  // locals without locking. Without a stop from `on_tick` or an error inside the engine the loop
  // would not end.
  CaptureResult record(std::function<void(int tick)> on_tick) {
    CaptureEnvironment env;
    env.host = host;
    env.log = lines.sink();
    int tick = 0;
    env.sleep = [&](std::chrono::milliseconds period) {
      EXPECT_EQ(period, std::chrono::milliseconds(100));
      on_tick(++tick);
    };
    env.emit_level = [&](float level) { levels.push_back(level); };
    auto [sender, receiver] = base::make_oneshot<CaptureReadiness>();
    auto result = run_meeting_capture(env, stop, std::move(sender), path, "recordings/spool-x.wav");
    // The run is already over here, so the readiness message must be waiting; a missing one fails
    // the test and leaves `readiness` as it was.
    auto got = receiver.try_take();
    EXPECT_TRUE(got.has_value()) << "no readiness message";
    if (got) readiness = *got;
    ticks = tick;
    return result;
  }

  // Stops in the sleep of tick `last`, after feeding it.
  std::function<void(int)> feeding(int last, std::function<void(int)> each) {
    // The stop is set after `each`, so the last tick's samples are in the buffers before the loop
    // can see the flag. `each` is copied, but whatever it captured by reference must outlive the
    // recording.
    return [this, last, each](int t) {
      each(t);
      if (t == last) stop->store(true);
    };
  }

  std::shared_ptr<SyntheticAudioHost> host = std::make_shared<SyntheticAudioHost>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Lines lines;
  std::vector<float> levels;
  // Starts as an error, so a run that sends no message can't pass for one that opened its sources.
  CaptureReadiness readiness = std::unexpected(std::string("none"));
  int ticks = 0;
  testsupport::TempDir dir;
  // Built from `dir`, which therefore has to be declared first: members are initialised in
  // declaration order.
  std::filesystem::path path = dir / "spool-x.wav";
};

TEST_F(CaptureEngineTest, MicrophoneOnlyFillsTheLeftChannel) {
  host->set_device(Side::Output, std::nullopt);
  // A tick of 100 ms is 1600 samples at 16 kHz, so three ticks give 4800 frames. The value rises
  // with the tick, 0.1 then 0.2 then 0.3, so the first and last samples also prove the order.
  auto result = record(feeding(3, [&](int t) { feed(*host, Side::Input, std::vector<float>(1600, 0.1f * t)); }));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->frames, 4800u);
  // The relative name is handed back as it was passed in, while `path` is where the file really
  // lies.
  EXPECT_EQ(result->spool, "recordings/spool-x.wav");
  EXPECT_EQ(result->path, path);
  ASSERT_TRUE(readiness.has_value());
  EXPECT_EQ(*readiness, (MeetingCaptureSources{true, false}));
  EXPECT_EQ(readiness->to_json().dump(), R"({"mic":true,"systemAudio":false})");

  auto wav = read_wav(path);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->left.size(), 4800u);
  EXPECT_EQ(wav->left[0], spool_sample(0.1f));
  EXPECT_EQ(wav->left[4799], spool_sample(0.3f));
  EXPECT_TRUE(std::all_of(wav->right.begin(), wav->right.end(), [](std::int16_t x) { return x == 0; }));
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "[meeting_capture] sides: mic=true (Desk Mic) loopback=false (none) keepalive=false"}));
  // The keep-alive stream exists only to support the loopback, so without an output device none
  // may be built.
  auto journal = host->journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "build output output"), 0);
  EXPECT_EQ(host->playing(Side::Input, true), 0u);  // closed at the end
}

TEST_F(CaptureEngineTest, SystemAudioOnlyFillsTheRightChannelAndKeepsTheOutputPlaying) {
  host->set_device(Side::Input, std::nullopt);
  std::vector<double> pulled;
  auto result = record(feeding(2, [&](int) {
    feed(*host, Side::Output, std::vector<float>(1600, -0.5f));
    // Pulled during the sleep, while the recording is still running; afterwards the keep-alive
    // stream would be closed.
    pulled = host->pull_output(Side::Output, 8);
  }));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*readiness, (MeetingCaptureSources{false, true}));
  EXPECT_EQ(pulled, std::vector<double>(8, 0.0));  // the keep-alive stream plays silence
  auto wav = read_wav(path);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->right.size(), 3200u);
  EXPECT_EQ(wav->right[0], spool_sample(-0.5f));
  EXPECT_TRUE(std::all_of(wav->left.begin(), wav->left.end(), [](std::int16_t x) { return x == 0; }));
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "[meeting_capture] loopback keep-alive: playing silence (f32)",
                             "[meeting_capture] sides: mic=false (none) loopback=true (Speakers) keepalive=true"}));
}

TEST_F(CaptureEngineTest, NoDeviceAtAllCreatesNoFile) {
  host->set_device(Side::Input, std::nullopt);
  host->set_device(Side::Output, std::nullopt);
  // The failure comes before the loop begins, so even one sleep is an error. The readiness message
  // and the result must carry the same text, because the starter sees the first and whoever
  // collects the recording sees the second.
  auto result = record([](int) { ADD_FAILURE() << "no tick expected"; });
  const std::string message = "Couldn't capture any audio \u2014 no microphone or system audio was available.";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), message);
  ASSERT_FALSE(readiness.has_value());
  EXPECT_EQ(readiness.error(), message);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(lines.all(), (std::vector<std::string>{
                             "[meeting_capture] sides: mic=false (none) loopback=false (none) keepalive=false",
                             "[meeting_capture] neither microphone nor system audio could be opened"}));
}

// Each way of spoiling the microphone must cost one log line and that side only: the loopback
// still opens and the recording succeeds. The device's name stays in the sides line even though
// its flag is false.
TEST_F(CaptureEngineTest, ASideThatFailsToOpenStaysAbsentWithItsLine) {
  struct Case {
    const char* name;
    std::function<void(SyntheticDevice&)> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"24-bit", [](SyntheticDevice& d) { d.config.format = SampleFormat::I24; },
       "[meeting_capture] mic: build failed: unsupported sample format: i24"},
      {"64-bit unsigned", [](SyntheticDevice& d) { d.config.format = SampleFormat::U64; },
       "[meeting_capture] mic: build failed: unsupported sample format: u64"},
      {"config", [](SyntheticDevice& d) { d.config_error = "device busy"; },
       "[meeting_capture] mic: no default config: device busy"},
      {"build", [](SyntheticDevice& d) { d.build_error = "no memory"; }, "[meeting_capture] mic: build failed: no memory"},
      {"play", [](SyntheticDevice& d) { d.play_error = "gone"; }, "[meeting_capture] mic: play failed: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mic = fed_device("Desk Mic");
    c.spoil(mic);
    host->set_device(Side::Input, mic);
    lines.clear();
    // The previous case left the flag set; without the reset the next recording would begin with
    // its stop already requested.
    stop->store(false);
    auto result = record(feeding(1, [&](int) { feed(*host, Side::Output, std::vector<float>(160, 0.2f)); }));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*readiness, (MeetingCaptureSources{false, true}));
    // The microphone's line comes first because nothing about the loopback is logged before it.
    EXPECT_EQ(lines.all().front(), c.line);
    EXPECT_TRUE(lines.contains("[meeting_capture] sides: mic=false (Desk Mic) loopback=true (Speakers) keepalive=true"));
  }
}

TEST_F(CaptureEngineTest, KeepAliveFailuresNeverStopTheRecording) {
  struct Case {
    const char* name;
    std::function<void(SyntheticDevice&)> spoil;
    std::vector<std::string> lines;
  };
  // In the first case the error reaches both streams on the output device, yet the keep-alive
  // still counts as playing. In the second the loopback itself can't play, and the missing
  // keep-alive line shows that none is attempted without a loopback.
  const Case cases[] = {
      {"stream error", [](SyntheticDevice& d) { d.run_error = "underrun"; },
       {"[meeting_capture] loopback stream error: underrun", "[meeting_capture] loopback keep-alive: stream error: underrun",
        "[meeting_capture] loopback keep-alive: playing silence (i16)"}},
      {"play", [](SyntheticDevice& d) { d.play_error = "busy"; },
       {"[meeting_capture] loopback: play failed: busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = fed_device("Speakers", 2, 48000, SampleFormat::I16);
    c.spoil(out);
    host->set_device(Side::Output, out);
    lines.clear();
    stop->store(false);
    auto result = record(feeding(1, [&](int) { feed(*host, Side::Input, std::vector<float>(160, 0.2f)); }));
    ASSERT_TRUE(result.has_value());
    auto got = lines.all();
    // Dropped so that each case lists just the lines its own fault causes; the sides line is the
    // last one logged.
    got.pop_back();  // the sides line
    EXPECT_EQ(got, c.lines);
  }
}

TEST_F(CaptureEngineTest, UnreadableNamesShowAsNone) {
  auto mic = fed_device("Desk Mic");
  mic.name_error = "no name";
  host->set_device(Side::Input, mic);
  // Nothing is fed, and the engine still reports success with 0 frames. Treating an empty
  // recording as an error is left to `MeetingCaptureState`.
  auto result = record(feeding(1, [](int) {}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(lines.all().back(), "[meeting_capture] sides: mic=true (none) loopback=true (Speakers) keepalive=true");
  EXPECT_EQ(result->frames, 0u);
}

TEST_F(CaptureEngineTest, LevelsAreThreeTimesTheLouderSidesRmsAtMostOne) {
  // Tick 1 has an RMS of 0.1 on the microphone, giving 0.3. Tick 2 has an RMS of 1.0, and 3.0 is
  // cut to 1.0. Tick 3 has no samples and must give 0 and not a division by zero. Tick 4 repeats
  // 0.1 on the other side.
  std::map<int, std::pair<std::vector<float>, std::vector<float>>> per_tick = {
      {1, {{0.1f, -0.1f, 0.1f}, {0.0f, 0.0f, 0.0f}}},
      {2, {{1.0f, -1.0f, 1.0f, -1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}}},
      {3, {{}, {}}},
      {4, {{0.0f, 0.0f}, {-0.1f, 0.1f}}},
  };
  auto result = record(feeding(4, [&](int t) {
    feed(*host, Side::Input, per_tick[t].first);
    feed(*host, Side::Output, per_tick[t].second);
  }));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_NEAR(levels[0], 0.3f, 1e-6);
  EXPECT_EQ(levels[1], 1.0f);
  EXPECT_EQ(levels[2], 0.0f);
  EXPECT_NEAR(levels[3], 0.3f, 1e-6);
  std::vector<std::string> texts;
  // The text must be the short form of the float: 0.3f widened to a double would print a long tail
  // of digits. Whole values keep their ".0".
  for (float l : levels) texts.push_back(level_json(l).dump());
  EXPECT_EQ(texts, (std::vector<std::string>{"0.3", "1.0", "0.0", "0.3"}));
}

// NaN is tried on either side because a plain `std::max` answers differently depending on which
// argument holds it.
TEST(CaptureLevelTest, NaNOnOneSideYieldsTheOther) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NEAR(capture_level({nan}, {}, {0.1f}, {}), 0.3f, 1e-6);
  EXPECT_NEAR(capture_level({0.1f}, {}, {nan}, {}), 0.3f, 1e-6);
  EXPECT_EQ(capture_level({}, {}, {}, {}), 0.0f);
  EXPECT_NEAR(capture_level({}, {0.2f}, {}, {}), 0.6f, 1e-6);  // the excess counts too
}

TEST_F(CaptureEngineTest, TheHeaderIsRewrittenOnEveryTenthTick) {
  std::map<int, std::uintmax_t> size_in_sleep;
  std::map<int, std::optional<std::size_t>> frames_in_sleep;
  std::map<int, std::uint32_t> data_size_field;
  // Each look at the file comes before the tick's feed, so sleep t shows the result of ticks 1 to
  // t-1. `file_size` throws on a missing file, which means the spool has to exist before the first
  // sleep.
  auto result = record(feeding(21, [&](int t) {
    size_in_sleep[t] = std::filesystem::file_size(path);
    auto bytes = file_bytes(path);
    // In a 44-byte WAV header the data size is the 32-bit field at offset 40. A file still too
    // short for it gets a value that can't be mistaken for the expected 0.
    data_size_field[t] = bytes.size() >= 44 ? le32(bytes, 40) : 0xFFFFFFFFu;
    auto wav = read_wav(path);
    frames_in_sleep[t] = wav ? std::optional(wav->left.size()) : std::nullopt;
    feed(*host, Side::Input, std::vector<float>(1600, 0.25f));
    feed(*host, Side::Output, std::vector<float>(1600, -0.25f));
  }));
  ASSERT_TRUE(result.has_value());
  // Before the 10th tick only whole buffers went out, under sizes of 0.
  EXPECT_EQ(size_in_sleep[10], (44u + 9u * 6400u) / 8192u * 8192u);
  EXPECT_EQ(data_size_field[10], 0u);
  // The tenth tick flushes everything along with the header, so the size is exact. Readers see
  // 16,000 frames until the twentieth tick raises the header to 32,000; the last 1600 are counted
  // when the recording is closed.
  EXPECT_EQ(size_in_sleep[11], 44u + 10u * 6400u);
  EXPECT_EQ(frames_in_sleep[11], std::optional<std::size_t>(16000));
  EXPECT_EQ(frames_in_sleep[20], std::optional<std::size_t>(16000));
  EXPECT_EQ(frames_in_sleep[21], std::optional<std::size_t>(32000));
  EXPECT_EQ(read_wav(path)->left.size(), 21u * 1600u);
}

TEST_F(CaptureEngineTest, AStopDuringTheSleepStillWritesAndReportsThatTick) {
  auto result = record([&](int t) {
    feed(*host, Side::Input, std::vector<float>(320, 0.1f));
    feed(*host, Side::Output, std::vector<float>(320, 0.1f));
    if (t == 2) stop->store(true);
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(levels.size(), 2u);
  EXPECT_EQ(result->frames, 640u);
}

// A loopback that delivers nothing: once the microphone is 10 s ahead, each tick writes its
// excess beside silence; the rest goes out in the end pass.
TEST_F(CaptureEngineTest, AStalledSideHoldsTheOtherToTenSecondsThenItsExcessIsWritten) {
  std::map<int, std::size_t> flushed_frames;
  // The microphone reaches exactly 160,000 held samples at tick 100, which is still allowed. From
  // tick 101 on 1600 are over the limit each time, so ticks 101 to 120 write 32,000 and the end
  // pass the other 160,000.
  auto result = record(feeding(120, [&](int t) {
    if (auto wav = read_wav(path)) flushed_frames[t] = wav->left.size();
    feed(*host, Side::Input, std::vector<float>(1600, 0.5f));
  }));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(flushed_frames[101], 0u);           // 160,000 samples held, nothing written
  EXPECT_EQ(flushed_frames[111], 10u * 1600u);  // ticks 101..110 wrote their excess
  EXPECT_EQ(result->frames, 120u * 1600u);
  auto wav = read_wav(path);
  ASSERT_TRUE(wav);
  EXPECT_TRUE(std::all_of(wav->left.begin(), wav->left.end(), [](std::int16_t x) { return x == spool_sample(0.5f); }));
  EXPECT_TRUE(std::all_of(wav->right.begin(), wav->right.end(), [](std::int16_t x) { return x == 0; }));
}

TEST_F(CaptureEngineTest, TheEndPassWritesTheLongerRemainderBesideSilence) {
  auto result = record(feeding(1, [&](int) {
    feed(*host, Side::Input, std::vector<float>(100, 0.5f));
    feed(*host, Side::Output, std::vector<float>(40, -0.5f));
    // Both arrive after the tick's drain when the stop comes with them.
  }));
  ASSERT_TRUE(result.has_value());
  auto wav = read_wav(path);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->left.size(), 100u);
  // Frames 0 to 39 pair both sides; frames 40 to 99 have only microphone samples. Indexes 39 and
  // 40 lie on either side of that border.
  EXPECT_EQ(wav->right[39], spool_sample(-0.5f));
  EXPECT_EQ(wav->right[40], 0);
}

TEST_F(CaptureEngineTest, ASpoolThatCannotBeCreatedIsReportedAndTheStreamsClose) {
  // The parent folder doesn't exist, so creating the file fails with the devices already open, and
  // they have to be closed on this way out too.
  path = dir / "missing" / "spool.wav";
  auto result = record([](int) { ADD_FAILURE() << "no tick expected"; });
  const std::string message = "Couldn't create the recording file: No such file or directory (os error 2)";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), message);
  EXPECT_EQ(readiness.error(), message);
  EXPECT_EQ(lines.all().back(), "[meeting_capture] spool create failed: " + message);
  EXPECT_EQ(host->playing(Side::Input, true) + host->playing(Side::Output, true) + host->playing(Side::Output, false), 0u);
}

TEST_F(CaptureEngineTest, AWriteFailureEndsTheRecordingWithoutALevelForThatTick) {
  // On Linux this device opens normally but refuses each write with "no space left", so the fault
  // appears only when the first buffer is flushed.
  path = "/dev/full";
  // The callback never asks to stop: the write error alone must end the loop. Tick 1 leaves 6444
  // bytes in the 8192-byte buffer and succeeds; tick 2 overflows it and fails before its level is
  // reported.
  auto result = record([&](int) {
    feed(*host, Side::Input, std::vector<float>(1600, 0.5f));
    feed(*host, Side::Output, std::vector<float>(1600, 0.5f));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Couldn't write the recording to disk: No space left on device (os error 28)");
  EXPECT_EQ(ticks, 2);  // 3200 frames overflow the first buffer
  EXPECT_EQ(levels.size(), 1u);
}

}  // namespace
}  // namespace zorvi::meetings
