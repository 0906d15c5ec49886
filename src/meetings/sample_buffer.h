#pragma once
// Capture deliveries turned into 16 kHz mono float samples, and the buffers the capture engine
// drains them from.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/audio_capture.h"

namespace zorvi::meetings {

inline constexpr double kCaptureRate = 16000.0;
// Ten seconds of audio: what a side may hold ahead of the other before its excess is written.
inline constexpr std::size_t kBacklogSamples = 160000;

// Mono samples of one capture stream, oldest first; shared by the stream's data callback, which
// appends, and the capture engine, which removes from the front.
class SampleBuffer {
 public:
  std::size_t size() const;
  // Under the lock: the oldest min(limit, size) samples, or all of them without a limit.
  std::vector<float> drain(std::optional<std::size_t> limit);
  // Under the lock: everything beyond the newest kBacklogSamples, oldest first.
  std::vector<float> drain_backlog();

  // A holder that failed part-way leaves the buffer abandoned: it then reads as empty and
  // takes nothing more.
  void abandon();

 private:
  friend class CaptureResampler;
  mutable std::mutex mutex_;
  std::deque<float> samples_;
  bool abandoned_ = false;
};

// The state of one stream's data callback: mean over each input frame, then linear
// interpolation to 16 kHz, carried from one delivery to the next.
class CaptureResampler {
 public:
  CaptureResampler(std::shared_ptr<SampleBuffer> buffer, std::uint16_t channels, std::uint32_t sample_rate);

  // One delivery of interleaved samples (push_resampled_capture).
  void push(const platform::InputSamples& samples);
  template <class T>
  void push(std::span<const T> samples);

 private:
  std::shared_ptr<SampleBuffer> buffer_;
  std::uint32_t chunk_;
  double pos_ = 0.0;
  std::int64_t index_ = 0;
  double step_;
  float last_ = 0.0f;
};

// The float value of one input sample.
inline float sample_to_float(std::int8_t x) { return static_cast<float>(x) * (1.0f / 128.0f); }
inline float sample_to_float(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float sample_to_float(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
inline float sample_to_float(std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * (1.0f / 128.0f); }
inline float sample_to_float(std::uint16_t x) {
  return static_cast<float>(static_cast<int>(x) - 32768) * (1.0f / 32768.0f);
}
inline float sample_to_float(float x) { return x; }
inline float sample_to_float(double x) { return static_cast<float>(x); }

std::vector<float> drain_sample_buffer(SampleBuffer& buffer, std::optional<std::size_t> limit);
std::vector<float> drain_sample_backlog(SampleBuffer& buffer);
// The same number of samples from both buffers (the lengths are read one lock after the other);
// with one buffer, all of it; with none, nothing.
std::pair<std::vector<float>, std::vector<float>> drain_aligned_samples(SampleBuffer* mic, SampleBuffer* system);

}  // namespace zorvi::meetings
