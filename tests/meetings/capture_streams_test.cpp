/*
 * Checks the two functions that open streams on a device: one plays silence to keep the output
 * running, the other fills a buffer with captured samples. Both answer a failure with an empty
 * result and report it through the log callback, so the tests compare the two together. The
 * keep-alive tests use a device whose steps fail on request and which hands out its fill callback,
 * while the capture tests feed the synthetic host.
 */
#include "meetings/capture_streams.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace zorvi::meetings {
namespace {

using namespace testing;

// An output device whose keep-alive steps fail as told.
class OutputDevice : public platform::AudioDevice {
 public:
  // Unsigned 16-bit is the default because its silence isn't 0, so a fill that merely zeroes the
  // buffer shows up.
  std::expected<platform::StreamConfig, std::string> config = platform::StreamConfig{2, 48000, SampleFormat::U16};
  std::optional<std::string> build_error, play_error;
  platform::OutputCallback filled;

  std::expected<std::string, std::string> name() const override { return std::string("Out"); }
  std::expected<platform::StreamConfig, std::string> default_input_config() const override { return config; }
  std::expected<platform::StreamConfig, std::string> default_output_config() const override { return config; }
  std::expected<std::unique_ptr<platform::AudioStream>, std::string> build_input_stream(
      const platform::StreamConfig&, platform::InputCallback, platform::StreamErrorCallback) override {
    return std::unexpected(std::string("not here"));
  }
  std::expected<std::unique_ptr<platform::AudioStream>, std::string> build_output_stream(
      const platform::StreamConfig&, platform::OutputCallback data, platform::StreamErrorCallback) override {
    // A refused build leaves `filled` unset; otherwise the callback is kept here, so the test can
    // play the part of the audio system and ask for samples.
    if (build_error) return std::unexpected(*build_error);
    filled = std::move(data);
    struct Stream : platform::AudioStream {
      std::optional<std::string> play_error;
      std::expected<void, std::string> play() override {
        if (play_error) return std::unexpected(*play_error);
        return {};
      }
      void close() override {}
    };
    auto s = std::make_unique<Stream>();
    // Copied into the stream, which knows nothing of the device once it is built.
    s->play_error = play_error;
    return s;
  }
};

// A failure at any step gives a null stream and exactly one line. Build and play share the wording
// "couldn't start", so only the reason at its end tells them apart.
TEST(KeepAliveStreamTest, EachFailureHasItsLineAndGivesNothing) {
  struct Case {
    const char* name;
    std::function<void(OutputDevice&)> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"config", [](OutputDevice& d) { d.config = std::unexpected(std::string("gone")); },
       "[meeting_capture] loopback keep-alive: no default config: gone"},
      {"format", [](OutputDevice& d) { d.config = platform::StreamConfig{2, 48000, SampleFormat::I24}; },
       "[meeting_capture] loopback keep-alive: unsupported format: i24"},
      {"build", [](OutputDevice& d) { d.build_error = "busy"; }, "[meeting_capture] loopback keep-alive: couldn't start: busy"},
      {"play", [](OutputDevice& d) { d.play_error = "denied"; }, "[meeting_capture] loopback keep-alive: couldn't start: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_shared<OutputDevice>();
    c.spoil(*device);
    Lines lines;
    EXPECT_EQ(open_keep_alive_stream(device, lines.sink()), nullptr);
    EXPECT_EQ(lines.all(), std::vector<std::string>{c.line});
  }
  auto device = std::make_shared<OutputDevice>();
  Lines lines;
  EXPECT_NE(open_keep_alive_stream(device, lines.sink()), nullptr);
  EXPECT_EQ(lines.all(), std::vector<std::string>{"[meeting_capture] loopback keep-alive: playing silence (u16)"});
  std::vector<std::uint16_t> buffer(6, 7);
  // The callback is called by hand on a buffer of sevens. Each sample must become 32768, the
  // middle of the unsigned range 0 to 65,535.
  device->filled(std::span<std::uint16_t>(buffer));
  EXPECT_EQ(buffer, std::vector<std::uint16_t>(6, 32768));
}

// The buffers start with other values, so a sample that was skipped would show. Signed and
// floating formats rest at 0, unsigned ones at half their range: 128 for 8 bits, 32768 for 16.
TEST(KeepAliveStreamTest, SilenceInEveryFormat) {
  std::vector<std::int8_t> i8(3, 5);
  std::vector<std::int16_t> i16(3, 5);
  std::vector<std::int32_t> i32(3, 5);
  std::vector<std::uint8_t> u8(3, 5);
  std::vector<std::uint16_t> u16(3, 5);
  std::vector<float> f32(3, 0.5f);
  std::vector<double> f64(3, 0.5);
  fill_keep_alive_silence(std::span(i8));
  fill_keep_alive_silence(std::span(i16));
  fill_keep_alive_silence(std::span(i32));
  fill_keep_alive_silence(std::span(u8));
  fill_keep_alive_silence(std::span(u16));
  fill_keep_alive_silence(std::span(f32));
  fill_keep_alive_silence(std::span(f64));
  EXPECT_EQ(i8, std::vector<std::int8_t>(3, 0));
  EXPECT_EQ(i16, std::vector<std::int16_t>(3, 0));
  EXPECT_EQ(i32, std::vector<std::int32_t>(3, 0));
  EXPECT_EQ(u8, std::vector<std::uint8_t>(3, 128));
  EXPECT_EQ(u16, std::vector<std::uint16_t>(3, 32768));
  EXPECT_EQ(f32, std::vector<float>(3, 0.0f));
  EXPECT_EQ(f64, std::vector<double>(3, 0.0));
}

TEST(CaptureStreamTest, AMissingDeviceIsSilentlyAbsent) {
  Lines lines;
  // Having no device is an ordinary state and not a failure, so the result is empty and nothing is
  // logged.
  EXPECT_FALSE(open_capture_stream(nullptr, false, "mic", lines.sink()));
  EXPECT_TRUE(lines.all().empty());
}

TEST(CaptureStreamTest, TheBufferFillsThroughTheStreamsFormat) {
  auto host = std::make_shared<SyntheticAudioHost>();
  host->set_device(Side::Input, fed_device("Mic", 2, 48000, SampleFormat::I16));
  Lines lines;
  auto stream = open_capture_stream(host->default_input_device(), false, "mic", lines.sink());
  ASSERT_TRUE(stream);
  // Three stereo frames at 48 kHz: one output sample, the mean of the first frame.
  ASSERT_TRUE(host->feed(Side::Input, SampleBlock::of(std::vector<std::int16_t>{16384, 0, 1, 1, 2, 2})));
  // 16384 is 0.5 of full scale, and its mean with the silent second channel is 0.25. Going from 48
  // to 16 kHz keeps one frame in three; averaging all three would give about 0.08. With no limit
  // given, the drain empties the buffer.
  EXPECT_EQ(stream->buffer->drain(std::nullopt), std::vector<float>{0.25f});
  stream->close();
  // After the close the host finds no stream to feed, and the buffer stays as empty as the drain
  // left it.
  EXPECT_FALSE(host->feed(Side::Input, SampleBlock::of(std::vector<std::int16_t>{1, 1})));
  EXPECT_EQ(stream->buffer->size(), 0u);
}

}  // namespace
}  // namespace zorvi::meetings
