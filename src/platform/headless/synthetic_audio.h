#pragma once
// An audio host made of scripted devices. A device may be absent, fail at any step (name, default
// configuration, build, play, or with a stream error once playing), and either generate a tone or
// silence in real time or deliver only what a test feeds it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/json.h"

namespace zorvi::platform {
class App;
}

namespace zorvi::platform::headless {

struct SyntheticDevice {
  enum class Signal { Fed, Silence, Tone };

  std::string name;
  StreamConfig config{2, 48000, SampleFormat::F32};  // its default configuration
  Signal signal = Signal::Fed;
  double frequency = 440.0;
  double amplitude = 0.5;
  std::optional<std::string> name_error;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::optional<std::string> run_error;  // reported by the stream's error callback as it starts
};

// Interleaved samples of any format, owned.
class SampleBlock {
 public:
  // Each value (nominally -1..1) in the format's own encoding; integer formats round and clamp.
  static SampleBlock encode(SampleFormat format, const std::vector<double>& values);
  template <class T>
  static SampleBlock of(std::vector<T> raw);
  InputSamples view() const;

 private:
  std::variant<std::vector<std::int8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
               std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>, std::vector<double>>
      data_;
};

template <class T>
SampleBlock SampleBlock::of(std::vector<T> raw) {
  SampleBlock block;
  block.data_ = std::move(raw);
  return block;
}

class SyntheticStream;

class SyntheticAudioHost : public AudioHost, public std::enable_shared_from_this<SyntheticAudioHost> {
 public:
  enum class Side { Input, Output };

  SyntheticAudioHost() = default;
  ~SyntheticAudioHost() override;

  std::shared_ptr<AudioDevice> default_input_device() override;
  std::shared_ptr<AudioDevice> default_output_device() override;

  // Nothing: the device is absent.
  void set_device(Side side, std::optional<SyntheticDevice> device);
  // The control protocol's form: {"input": null | {...}, "output": ...} with the keys "name",
  // "channels", "rate", "format" ("f32", "i16", ... "i24"), "signal" ("tone", "silence",
  // "fed"), "frequency", "amplitude" and "fail" {"name"|"config"|"build"|"play"|"run": text}.
  std::expected<void, std::string> apply_script(const OrderedJson& script);

  // Hands one delivery to the playing input streams of the side (a loopback stream is an input
  // stream on the output device), on the calling thread. False when none plays.
  bool feed(Side side, const SampleBlock& samples);
  // Has the playing output streams of the side fill `frames` frames each and returns what the
  // first one wrote (empty when none plays). The buffer starts as non-silence.
  std::vector<double> pull_output(Side side, std::size_t frames);

  // Until release_devices(), asking for a default device blocks (a host slow to answer).
  void hold_devices();
  void release_devices();

  // What was asked, in order: "build input <side>", "build output <side>", "play <side>",
  // "close <side>" (with <side> "input" or "output").
  std::vector<std::string> journal() const;
  std::size_t playing(Side side, bool input_streams) const;

 private:
  friend class SyntheticStream;
  friend class SyntheticDeviceHandle;
  std::shared_ptr<AudioDevice> device(Side side);
  void record(std::string line);
  void forget(SyntheticStream* stream);
  std::vector<std::shared_ptr<SyntheticStream>> streams_of(Side side, bool input) const;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::optional<SyntheticDevice> input_;
  std::optional<SyntheticDevice> output_;
  std::vector<std::string> journal_;
  std::vector<std::weak_ptr<SyntheticStream>> streams_;
};

// The synthetic host the headless application records from, scripted by the native event
// kAudioScriptEvent (the control protocol's {"emit": ..., "payload": {...}}). Both devices are
// present and deliver silence until a script says otherwise.
inline constexpr std::string_view kAudioScriptEvent = "headless-audio://script";
std::shared_ptr<SyntheticAudioHost> make_headless_audio_host(App& app);

}  // namespace zorvi::platform::headless
