#pragma once
// The audio host: default input and output devices, their default stream configurations, input
// streams (on an output device they capture what it plays) and output streams. Callbacks run on
// the host's own threads.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zorvi::platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// "i8", "i16", ... "f64", as diagnostics name them.
std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One delivery of interleaved samples, in the stream's format (only the formats streams are
// built with).
using InputSamples = std::variant<std::span<const std::int8_t>, std::span<const std::int16_t>,
                                  std::span<const std::int32_t>, std::span<const std::uint8_t>,
                                  std::span<const std::uint16_t>, std::span<const float>, std::span<const double>>;
// A buffer of interleaved samples an output stream fills.
using OutputSamples = std::variant<std::span<std::int8_t>, std::span<std::int16_t>, std::span<std::int32_t>,
                                   std::span<std::uint8_t>, std::span<std::uint16_t>, std::span<float>,
                                   std::span<double>>;

// True for the formats InputSamples and OutputSamples carry.
bool is_stream_format(SampleFormat format);

using InputCallback = std::function<void(const InputSamples& samples)>;
using OutputCallback = std::function<void(const OutputSamples& samples)>;
using StreamErrorCallback = std::function<void(const std::string& error)>;

class AudioStream {
 public:
  // Destroying a stream closes it.
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  // After close returns no callback of the stream runs again. Safe to call twice.
  virtual void close() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<StreamConfig, std::string> default_input_config() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() const = 0;
  // The host's default buffer size. On an output device the stream captures what it plays.
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      const StreamConfig& config, InputCallback data, StreamErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      const StreamConfig& config, OutputCallback data, StreamErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Nothing when the system has no such device.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  virtual std::shared_ptr<AudioDevice> default_output_device() = 0;
};

}  // namespace zorvi::platform
