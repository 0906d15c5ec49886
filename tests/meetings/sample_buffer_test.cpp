/*
 * Checks how interleaved device samples in several formats become mono floats at 16 kHz, and how
 * the buffer that receives them is drained. The conversion and resampling cases go through run(),
 * which feeds a list of deliveries to one resampler and returns everything it produced. The buffer
 * cases push at 16 kHz mono, where samples pass through unchanged, so the values show which
 * samples were kept, dropped or left behind.
 */
#include "meetings/sample_buffer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvi::meetings {
namespace {

// Each call gets a new buffer and resampler, so state carries over between the deliveries of one
// call but not between calls.
std::vector<float> run(std::uint16_t channels, std::uint32_t rate, const std::vector<platform::InputSamples>& deliveries) {
  auto buffer = std::make_shared<SampleBuffer>();
  CaptureResampler resampler(buffer, channels, rate);
  for (const auto& d : deliveries) resampler.push(d);
  return buffer->drain(std::nullopt);
}

// The span views v's storage without owning it, so the vector must outlive its use.
template <class T>
platform::InputSamples span_of(const std::vector<T>& v) {
  return std::span<const T>(v.data(), v.size());
}

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want) {
  // A failed ASSERT leaves this helper, so the loop cannot index past the end of want.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(got[i], want[i], 1e-6);
  }
}

TEST(SampleConversionTest, EveryHandledFormat) {
  struct Case {
    const char* name;
    platform::InputSamples input;
    float want;
  };
  // Each pair is the format's lowest value and the point halfway from its middle to the top, -1.0
  // and 0.5. For u8 that is (0 - 128) / 128 and (192 - 128) / 128.
  static const std::vector<std::int8_t> i8{-128, 64};
  static const std::vector<std::int16_t> i16{-32768, 16384};
  static const std::vector<std::int32_t> i32{-2147483647 - 1, 1073741824};
  static const std::vector<std::uint8_t> u8{0, 192};
  static const std::vector<std::uint16_t> u16{0, 49152};
  static const std::vector<float> f32{-1.0f, 0.5f};
  static const std::vector<double> f64{-1.0, 0.5};
  const Case cases[] = {
      {"i8", span_of(i8), -0.25f},   {"i16", span_of(i16), -0.25f}, {"i32", span_of(i32), -0.25f},
      {"u8", span_of(u8), -0.25f},   {"u16", span_of(u16), -0.25f}, {"f32", span_of(f32), -0.25f},
      {"f64", span_of(f64), -0.25f},
  };
  // One stereo frame at 16 kHz: the mean of -1.0 and 0.5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_near_all(run(2, 16000, {c.input}), {c.want});
  }
}

TEST(CaptureResamplerTest, MonoAt16kHzPassesEverySample) {
  std::vector<std::int16_t> in{0, 1000, -1000, 32767, -32768};
  std::vector<float> want;
  for (auto x : in) want.push_back(static_cast<float>(x) / 32768.0f);
  expect_near_all(run(1, 16000, {span_of(in)}), want);
}

TEST(CaptureResamplerTest, StereoAt48kHzTakesTheMeanOfEveryThirdFrame) {
  std::vector<float> in;
  for (int f = 0; f < 12; ++f) {
    // Frame f has the mean (0.01f - 0.03f) / 2 = -0.01f. Frames 0, 3, 6 and 9 are picked as they
    // are; averaging three neighbouring frames would give other values.
    in.push_back(0.01f * static_cast<float>(f));
    in.push_back(-0.03f * static_cast<float>(f));
  }
  expect_near_all(run(2, 48000, {span_of(in)}), {0.0f, -0.03f, -0.06f, -0.09f});
}

TEST(CaptureResamplerTest, At44100HzInterpolatesBetweenNeighbours) {
  std::vector<float> in;
  for (int f = 0; f < 12; ++f) in.push_back(static_cast<float>(f) / 10.0f);
  // Output n lies at input position 2.75625 n; on a ramp that is its own value / 10.
  auto got = run(1, 44100, {span_of(in)});
  ASSERT_EQ(got.size(), 4u);  // positions 0, 2.75625, 5.5125, 8.26875 (11.025 waits for frame 12)
  for (std::size_t n = 0; n < got.size(); ++n) {
    SCOPED_TRACE(n);
    // Output 1 lies between frames 2 and 3, 0.75625 of the way along: 0.2 + 0.75625 * 0.1 =
    // 0.275625.
    EXPECT_NEAR(got[n], 2.75625 * static_cast<double>(n) / 10.0, 1e-6);
  }
}

TEST(CaptureResamplerTest, At8kHzEveryLaterFrameGivesTwoSamples) {
  std::vector<float> in{0.2f, 0.4f, 0.8f};
  // The input step is half a frame. The first frame has no predecessor and gives one sample; each
  // later one gives the midpoint and then itself, so 3 frames make 5 samples.
  expect_near_all(run(1, 8000, {span_of(in)}), {0.2f, 0.3f, 0.4f, 0.6f, 0.8f});
}

TEST(CaptureResamplerTest, UnsignedSilenceAndFloor) {
  // 128 is the middle of the u8 range and so means silence, while 0 in an unsigned format is the
  // lowest level, not silence.
  std::vector<std::uint8_t> mid(6, 128);
  expect_near_all(run(1, 16000, {span_of(mid)}), std::vector<float>(6, 0.0f));
  std::vector<std::uint16_t> floor(4, 0);
  expect_near_all(run(2, 16000, {span_of(floor)}), std::vector<float>(2, -1.0f));
}

TEST(CaptureResamplerTest, AShortLastFrameIsStillDividedByTheChannelCount) {
  std::vector<float> in{0.5f, 0.5f, 0.9f};  // one full stereo frame, then half of one
  // The missing channel counts as 0: (0.9 + 0) / 2 = 0.45.
  expect_near_all(run(2, 16000, {span_of(in)}), {0.5f, 0.45f});
}

TEST(CaptureResamplerTest, ADeliverySplitInTwoGivesTheSameOutput) {
  std::vector<float> in;
  for (int f = 0; f < 441; ++f) {
    in.push_back(std::sin(0.05f * static_cast<float>(f)));
    in.push_back(std::cos(0.07f * static_cast<float>(f)));
  }
  auto whole = run(2, 44100, {span_of(in)});
  // Output 160 would lie at 160 * 2.75625 = 441, one past the last frame, 440, so outputs 0 to 159
  // come out.
  ASSERT_EQ(whole.size(), 160u);
  // Deliveries end on frame boundaries; position, index and the last value carry over.
  for (std::size_t cut : {2u, 200u, 600u, 880u}) {
    SCOPED_TRACE(cut);
    std::vector<float> a(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut));
    std::vector<float> b(in.begin() + static_cast<std::ptrdiff_t>(cut), in.end());
    // Compared exactly, not within a tolerance: the carried state must lead to the very same
    // arithmetic. The cuts count samples, so they must be even for stereo; 2 and 880 leave a
    // single frame on one side.
    EXPECT_EQ(run(2, 44100, {span_of(a), span_of(b)}), whole);
  }
}

TEST(CaptureResamplerTest, ADeviceReportingNoRateGivesOneSamplePerFrameInsteadOfHanging) {
  std::vector<float> in{0.1f, 0.2f, 0.3f};
  // A step of rate / 16000 would be 0 here, and the output position would never move past a frame.
  expect_near_all(run(1, 0, {span_of(in)}), {0.1f, 0.2f, 0.3f});
}

TEST(SampleBufferTest, BacklogKeepsTheNewestTenSeconds) {
  auto shared = std::make_shared<SampleBuffer>();
  CaptureResampler push(shared, 1, 16000);
  std::vector<float> ramp(160000);
  // Each value is its own index, which a float holds exactly at this size, so the values tell
  // which samples were dropped.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  push.push(std::span<const float>(ramp));
  // 160000 samples are exactly ten seconds at 16 kHz, which is still within the limit.
  EXPECT_TRUE(drain_sample_backlog(*shared).empty());
  std::vector<float> one{-1.0f};
  push.push(std::span<const float>(one));
  auto excess = drain_sample_backlog(*shared);
  ASSERT_EQ(excess.size(), 1u);
  EXPECT_EQ(excess[0], 0.0f);  // the oldest
  EXPECT_EQ(shared->size(), 160000u);
  EXPECT_EQ(drain_sample_buffer(*shared, 2), (std::vector<float>{1.0f, 2.0f}));
}

TEST(SampleBufferTest, AlignedDrainTakesTheShorterLength) {
  auto mic = std::make_shared<SampleBuffer>();
  auto sys = std::make_shared<SampleBuffer>();
  CaptureResampler m(mic, 1, 16000), s(sys, 1, 16000);
  std::vector<float> five{1, 2, 3, 4, 5}, three{6, 7, 8};
  m.push(std::span<const float>(five));
  s.push(std::span<const float>(three));
  auto [a, b] = drain_aligned_samples(mic.get(), sys.get());
  EXPECT_EQ(a, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(b, (std::vector<float>{6, 7, 8}));
  // The two samples without a partner stay queued for a later drain.
  EXPECT_EQ(mic->drain(std::nullopt), (std::vector<float>{4, 5}));

  m.push(std::span<const float>(three));
  auto [only, none] = drain_aligned_samples(mic.get(), nullptr);
  // A null buffer does not count as length 0: the other side is drained in full.
  EXPECT_EQ(only, three);
  EXPECT_TRUE(none.empty());
  auto [x, y] = drain_aligned_samples(nullptr, nullptr);
  EXPECT_TRUE(x.empty() && y.empty());
}

TEST(SampleBufferTest, AnAbandonedBufferReadsAsEmptyAndTakesNothing) {
  auto buffer = std::make_shared<SampleBuffer>();
  CaptureResampler push(buffer, 1, 16000);
  std::vector<float> some{1, 2, 3};
  push.push(std::span<const float>(some));
  buffer->abandon();
  // The resampler still shares ownership of the buffer after abandon(), so a late push remains
  // valid and is simply discarded.
  push.push(std::span<const float>(some));
  EXPECT_EQ(buffer->size(), 0u);
  EXPECT_TRUE(buffer->drain(std::nullopt).empty());
}

}  // namespace
}  // namespace zorvi::meetings
