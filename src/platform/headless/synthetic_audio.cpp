/*
 * Simulates audio devices whose behavior and failures come from scripts. The host keeps at most
 * one device per side and hands out handles holding a copy of it; a handle builds streams, which
 * the caller owns and the host tracks weakly. Once playing, a stream's callback is driven either
 * by its own thread every 10 ms or by feed() and pull_output() on the host. Streams write to the
 * host's journal while holding their own lock, so the host lists its streams under its lock and
 * calls them only after letting go of it.
 */
#include "platform/headless/synthetic_audio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "platform/app.h"

namespace zorvi::platform::headless {

namespace {

std::string_view side_name(SyntheticAudioHost::Side side) {
  return side == SyntheticAudioHost::Side::Input ? "input" : "output";
}

// Turns a sample in -1..1 into T. Signed types scale by their maximum, so for 8 bits 1.0 gives
// 127, -1.0 gives -127 and -128 is not produced. Unsigned types are centred on their middle value:
// for 8 bits 0.0 gives 128 and -1.0 gives 0.
template <class T>
T encode_one(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    // Floating samples pass through unclamped, so values beyond full scale survive.
    return static_cast<T>(v);
  } else {
    v = std::clamp(v, -1.0, 1.0);
    // NaN compares false with both bounds and so comes through the clamp; std::lround has no
    // defined result for it, so it becomes silence.
    if (std::isnan(v)) v = 0.0;
    if constexpr (std::is_signed_v<T>) {
      double scale = static_cast<double>(std::numeric_limits<T>::max());
      return static_cast<T>(std::lround(v * scale));
    } else {
      double mid = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
      // Full scale lands one past the top, as 1.0 * 128 + 128 = 256 for 8 bits, and is brought
      // back to 255.
      return static_cast<T>(std::clamp(std::lround(v * mid + mid), 0L, static_cast<long>(std::numeric_limits<T>::max())));
    }
  }
}

template <class T>
std::vector<T> encode_all(const std::vector<double>& values) {
  std::vector<T> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(encode_one<T>(v));
  return out;
}

// Reverses encode_one up to rounding: 0.5 becomes 64 in signed 8 bits and comes back as 64/127,
// about 0.504. Unsigned full scale comes back slightly under 1, as 127/128 for 255.
template <class T>
double decode_one(T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(x);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<double>(x) / static_cast<double>(std::numeric_limits<T>::max());
  } else {
    double mid = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    return (static_cast<double>(x) - mid) / mid;
  }
}

// Compares with the names sample_format_name() gives, so scripts use the same spelling as error
// messages. Whether a stream can be built in the format is decided later, in
// SyntheticDeviceHandle::build().
std::optional<SampleFormat> format_from_name(std::string_view name) {
  for (auto f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::I64,
                 SampleFormat::U8, SampleFormat::U16, SampleFormat::U24, SampleFormat::U32, SampleFormat::U64,
                 SampleFormat::F32, SampleFormat::F64})
    if (sample_format_name(f) == name) return f;
  return std::nullopt;
}

}  // namespace

// F32 and the formats without a case of their own are stored as float. The switch in
// SyntheticStream::fill_and_read() makes the same choice and has to change together with this one.
SampleBlock SampleBlock::encode(SampleFormat format, const std::vector<double>& values) {
  SampleBlock block;
  switch (format) {
    case SampleFormat::I8: block.data_ = encode_all<std::int8_t>(values); break;
    case SampleFormat::I16: block.data_ = encode_all<std::int16_t>(values); break;
    case SampleFormat::I32: block.data_ = encode_all<std::int32_t>(values); break;
    case SampleFormat::U8: block.data_ = encode_all<std::uint8_t>(values); break;
    case SampleFormat::U16: block.data_ = encode_all<std::uint16_t>(values); break;
    case SampleFormat::F64: block.data_ = encode_all<double>(values); break;
    default: block.data_ = encode_all<float>(values); break;
  }
  return block;
}

// The span points into this block's own storage, so it is valid only while the block lives
// unchanged.
InputSamples SampleBlock::view() const {
  return std::visit([](const auto& v) -> InputSamples { return std::span(v.data(), v.size()); }, data_);
}

// One stream of a synthetic device. Callbacks run under `mutex_`, so close() returns only once
// no callback is running, and none runs after it.
class SyntheticStream : public std::enable_shared_from_this<SyntheticStream> {
 public:
  SyntheticStream(std::weak_ptr<SyntheticAudioHost> host, SyntheticAudioHost::Side side, bool input,
                  SyntheticDevice device, InputCallback in, OutputCallback out, StreamErrorCallback error)
      : host_(std::move(host)), side_(side), input_(input), device_(std::move(device)), in_(std::move(in)),
        out_(std::move(out)), error_(std::move(error)) {}

  // A running generator thread holds a shared reference, so destruction alone cannot stop it;
  // StreamHandle calls close() explicitly for that reason.
  ~SyntheticStream() { close(); }

  // A second call while playing succeeds without a new journal line or thread, and a closed stream
  // cannot be started again. A scripted play error returns before any state changes.
  std::expected<void, std::string> play() {
    if (device_.play_error) return std::unexpected(*device_.play_error);
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(std::string("the stream is closed"));
      if (playing_) return {};
      playing_ = true;
      if (auto host = host_.lock()) host->record(std::string("play ") + std::string(side_name(side_)));
      // A scripted run error is reported once, on the caller's thread and before play() returns,
      // and play() still succeeds.
      if (device_.run_error && error_) error_(*device_.run_error);
    }
    // A Fed stream gets no thread; its callback runs only through feed() or pull(). The lambda's
    // shared reference keeps the stream alive for as long as the thread runs.
    if (device_.signal != SyntheticDevice::Signal::Fed)
      generator_ = std::thread([self = shared_from_this()] { self->generate(); });
    return {};
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      // Set under the lock that callbacks run under, so a callback in progress ends first and
      // later ones see the flag.
      closed_ = true;
      playing_ = false;
    }
    // Wakes the generator at once instead of at its next 10 ms deadline. The join below happens
    // without mutex_, because the generator must take it again to leave its wait.
    stop_.notify_all();
    if (generator_.joinable()) {
      // A thread cannot join itself, so on the generator's own thread it is detached instead.
      if (generator_.get_id() == std::this_thread::get_id()) generator_.detach();
      else generator_.join();
    }
    // Only the first close gets this far, so a stream leaves one close line in the journal, even
    // if it never played.
    if (auto host = host_.lock()) {
      host->record(std::string("close ") + std::string(side_name(side_)));
      host->forget(this);
    }
  }

  bool playing() const {
    std::lock_guard lock(mutex_);
    return playing_;
  }
  bool is_input() const { return input_; }
  SyntheticAudioHost::Side side() const { return side_; }

  // Runs the input callback on the caller's thread and reports whether it ran. The block is passed
  // on in its own sample format, without conversion to the configured one.
  bool feed(const SampleBlock& samples) {
    std::lock_guard lock(mutex_);
    if (!playing_ || !input_ || !in_) return false;
    in_(samples.view());
    return true;
  }

  // Runs the output callback once for the given number of frames and returns its interleaved
  // samples as doubles; 480 stereo frames give 960 values. The result is empty if the stream is
  // not playing, is an input or has no callback.
  std::vector<double> pull(std::size_t frames) {
    std::lock_guard lock(mutex_);
    if (!playing_ || input_ || !out_) return {};
    std::size_t n = frames * std::max<std::size_t>(device_.config.channels, 1);
    return fill_and_read(n);
  }

 private:
  // Fills a buffer that starts as full scale, so silence written by the callback shows.
  std::vector<double> fill_and_read(std::size_t n) {
    std::vector<double> out(n);
    // The callback sees a buffer of the stream's real sample type, and what it leaves there is
    // decoded for the caller. In unsigned 8 bits, samples it did not touch read about 0.992, while
    // written silence reads 0.
    auto run = [&]<class T>(std::vector<T> buffer) {
      OutputSamples view = std::span<T>(buffer.data(), buffer.size());
      out_(view);
      for (std::size_t i = 0; i < n; ++i) out[i] = decode_one(buffer[i]);
    };
    std::vector<double> loud(n, 1.0);
    switch (device_.config.format) {
      case SampleFormat::I8: run(encode_all<std::int8_t>(loud)); break;
      case SampleFormat::I16: run(encode_all<std::int16_t>(loud)); break;
      case SampleFormat::I32: run(encode_all<std::int32_t>(loud)); break;
      case SampleFormat::U8: run(encode_all<std::uint8_t>(loud)); break;
      case SampleFormat::U16: run(encode_all<std::uint16_t>(loud)); break;
      case SampleFormat::F64: run(encode_all<double>(loud)); break;
      default: run(encode_all<float>(loud)); break;
    }
    return out;
  }

  // Real-time deliveries of 10 ms each while the stream plays.
  void generate() {
    const auto period = std::chrono::milliseconds(10);
    const std::size_t channels = std::max<std::size_t>(device_.config.channels, 1);
    // Ten milliseconds of audio: 480 frames at 48000 Hz and 441 at 44100 Hz. The division drops
    // remainders, so 11025 Hz gives 110, and rates below 100 Hz still deliver one frame.
    const std::size_t frames = std::max<std::uint32_t>(device_.config.sample_rate / 100, 1);
    auto next = std::chrono::steady_clock::now();
    std::uint64_t frame_index = 0;
    for (;;) {
      // Deadlines advance from the previous deadline, not from the end of the callback, so a slow
      // callback causes no lasting drift; late deliveries follow one another without a wait until
      // they catch up.
      next += period;
      std::unique_lock lock(mutex_);
      // Waiting releases mutex_, which lets close(), feed() and pull() in between deliveries. It
      // is held again on return, so the callback below runs under it.
      if (stop_.wait_until(lock, next, [&] { return closed_; })) return;
      if (input_) {
        std::vector<double> values(frames * channels, 0.0);
        if (device_.signal == SyntheticDevice::Signal::Tone) {
          for (std::size_t f = 0; f < frames; ++f) {
            // Time is counted from the start of the stream, so the tone continues smoothly across
            // blocks: at 48000 Hz the second block starts at frame 480, or 0.01 s.
            double t = static_cast<double>(frame_index + f) / device_.config.sample_rate;
            double v = device_.amplitude * std::sin(2.0 * std::numbers::pi * device_.frequency * t);
            for (std::size_t c = 0; c < channels; ++c) values[f * channels + c] = v;
          }
        }
        auto block = SampleBlock::encode(device_.config.format, values);
        if (in_) in_(block.view());
      } else if (out_) {
        (void)fill_and_read(frames * channels);
      }
      frame_index += frames;
    }
  }

  // Weak, so a stream does not keep the host alive; once the host is gone, play and close simply
  // go unrecorded.
  std::weak_ptr<SyntheticAudioHost> host_;
  SyntheticAudioHost::Side side_;
  bool input_;
  SyntheticDevice device_;
  InputCallback in_;
  OutputCallback out_;
  StreamErrorCallback error_;
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool playing_ = false;
  bool closed_ = false;
  std::thread generator_;
};

namespace {

// The caller's end of a stream. Dropping it closes the stream, which the shared pointer alone
// would not do while a generator thread holds another reference.
class StreamHandle : public AudioStream {
 public:
  explicit StreamHandle(std::shared_ptr<SyntheticStream> stream) : stream_(std::move(stream)) {}
  ~StreamHandle() override { stream_->close(); }
  std::expected<void, std::string> play() override { return stream_->play(); }
  void close() override { stream_->close(); }

 private:
  std::shared_ptr<SyntheticStream> stream_;
};

}  // namespace

// A device as it was scripted when looked up; a later set_device() does not change handles already
// given out or their streams. Either side can build streams in both directions, such as an input
// stream on the output device, which is why the host looks streams up by side and direction.
class SyntheticDeviceHandle : public AudioDevice {
 public:
  SyntheticDeviceHandle(std::weak_ptr<SyntheticAudioHost> host, SyntheticAudioHost::Side side, SyntheticDevice device)
      : host_(std::move(host)), side_(side), device_(std::move(device)) {}

  std::expected<std::string, std::string> name() const override {
    if (device_.name_error) return std::unexpected(*device_.name_error);
    return device_.name;
  }
  std::expected<StreamConfig, std::string> default_input_config() const override { return config(); }
  std::expected<StreamConfig, std::string> default_output_config() const override { return config(); }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                              InputCallback data,
                                                                              StreamErrorCallback error) override {
    return build(config, true, std::move(data), nullptr, std::move(error));
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                               OutputCallback data,
                                                                               StreamErrorCallback error) override {
    return build(config, false, nullptr, std::move(data), std::move(error));
  }

 private:
  std::expected<StreamConfig, std::string> config() const {
    if (device_.config_error) return std::unexpected(*device_.config_error);
    return device_.config;
  }

  std::expected<std::unique_ptr<AudioStream>, std::string> build(const StreamConfig& config, bool input,
                                                                InputCallback in, OutputCallback out,
                                                                StreamErrorCallback error) {
    auto host = host_.lock();
    if (!host) return std::unexpected(std::string("the audio host is gone"));
    // Recorded before the checks below, so builds that fail also appear in the journal.
    host->record(std::string(input ? "build input " : "build output ") + std::string(side_name(side_)));
    if (device_.build_error) return std::unexpected(*device_.build_error);
    if (!is_stream_format(config.format))
      return std::unexpected("unsupported sample format: " + std::string(sample_format_name(config.format)));
    SyntheticDevice device = device_;
    // The requested configuration replaces the scripted default, so block size, channel count and
    // sample type follow what the caller asked for.
    device.config = config;
    auto stream = std::make_shared<SyntheticStream>(host_, side_, input, std::move(device), std::move(in),
                                                    std::move(out), std::move(error));
    {
      std::lock_guard lock(host->mutex_);
      host->streams_.push_back(stream);
    }
    return std::make_unique<StreamHandle>(std::move(stream));
  }

  std::weak_ptr<SyntheticAudioHost> host_;
  SyntheticAudioHost::Side side_;
  SyntheticDevice device_;
};

SyntheticAudioHost::~SyntheticAudioHost() = default;

std::shared_ptr<AudioDevice> SyntheticAudioHost::default_input_device() { return device(Side::Input); }
std::shared_ptr<AudioDevice> SyntheticAudioHost::default_output_device() { return device(Side::Output); }

// Waits while devices are held, and reads the script only afterwards, so a device set during the
// hold is the one returned. Null means the side has no device. The host must be owned by a
// shared_ptr, or the handle's weak reference is empty and builds report the host as gone.
std::shared_ptr<AudioDevice> SyntheticAudioHost::device(Side side) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !held_; });
  const auto& script = side == Side::Input ? input_ : output_;
  if (!script) return nullptr;
  return std::make_shared<SyntheticDeviceHandle>(weak_from_this(), side, *script);
}

void SyntheticAudioHost::set_device(Side side, std::optional<SyntheticDevice> device) {
  std::lock_guard lock(mutex_);
  (side == Side::Input ? input_ : output_) = std::move(device);
}

// A key that is absent leaves its side alone, while null or false removes the device. Input is
// applied before output is read, so an error in the output part leaves the new input device in
// place.
std::expected<void, std::string> SyntheticAudioHost::apply_script(const OrderedJson& script) {
  if (!script.is_object()) return std::unexpected(std::string("an audio script is an object"));
  for (auto [key, side] : {std::pair{"input", Side::Input}, std::pair{"output", Side::Output}}) {
    auto it = script.find(key);
    if (it == script.end()) continue;
    if (it->is_null() || (it->is_boolean() && !it->get<bool>())) {
      set_device(side, std::nullopt);
      continue;
    }
    if (!it->is_object()) return std::unexpected(std::string(key) + " is null or an object");
    const OrderedJson& d = *it;
    // Starts afresh instead of changing the current device, so omitted keys return to defaults:
    // {"input": {"rate": 16000}} gives a silent stereo f32 device at 16000 Hz, whatever was set
    // before.
    SyntheticDevice device;
    device.name = d.value("name", std::string(side == Side::Input ? "Headless Microphone" : "Headless Speakers"));
    device.config.channels = d.value("channels", std::uint16_t{2});
    device.config.sample_rate = d.value("rate", std::uint32_t{48000});
    auto format = format_from_name(d.value("format", std::string("f32")));
    if (!format) return std::unexpected("unknown sample format " + d.value("format", std::string()));
    device.config.format = *format;
    auto signal = d.value("signal", std::string("silence"));
    if (signal == "tone") device.signal = SyntheticDevice::Signal::Tone;
    else if (signal == "silence") device.signal = SyntheticDevice::Signal::Silence;
    else if (signal == "fed") device.signal = SyntheticDevice::Signal::Fed;
    else return std::unexpected("unknown signal " + signal);
    device.frequency = d.value("frequency", 440.0);
    device.amplitude = d.value("amplitude", 0.5);
    if (auto fail = d.find("fail"); fail != d.end() && fail->is_object()) {
      // A missing or non-string message means that step does not fail.
      auto text = [&](const char* k) -> std::optional<std::string> {
        auto f = fail->find(k);
        if (f == fail->end() || !f->is_string()) return std::nullopt;
        return f->get<std::string>();
      };
      device.name_error = text("name");
      device.config_error = text("config");
      device.build_error = text("build");
      device.play_error = text("play");
      device.run_error = text("run");
    }
    set_device(side, std::move(device));
  }
  return {};
}

// Returns strong references, so the streams stay alive while the caller uses them without the
// host's lock.
std::vector<std::shared_ptr<SyntheticStream>> SyntheticAudioHost::streams_of(Side side, bool input) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<SyntheticStream>> out;
  for (const auto& w : streams_)
    if (auto s = w.lock(); s && s->side() == side && s->is_input() == input) out.push_back(std::move(s));
  return out;
}

bool SyntheticAudioHost::feed(Side side, const SampleBlock& samples) {
  bool fed = false;
  // The call stands left of the || so that every matching stream is fed; the other way round, the
  // first success would skip the rest.
  for (const auto& s : streams_of(side, true)) fed = s->feed(samples) || fed;
  return fed;
}

// Every matching stream has its callback run, but only the first non-empty result is returned; the
// others are neither mixed in nor reported.
std::vector<double> SyntheticAudioHost::pull_output(Side side, std::size_t frames) {
  std::vector<double> first;
  bool any = false;
  for (const auto& s : streams_of(side, false)) {
    auto got = s->pull(frames);
    if (!any && !got.empty()) {
      first = std::move(got);
      any = true;
    }
  }
  return first;
}

// Makes later device lookups block until release_devices(), so a test can act while a caller is
// waiting for its device. Streams already built keep running.
void SyntheticAudioHost::hold_devices() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void SyntheticAudioHost::release_devices() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::vector<std::string> SyntheticAudioHost::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::size_t SyntheticAudioHost::playing(Side side, bool input_streams) const {
  std::size_t n = 0;
  for (const auto& s : streams_of(side, input_streams)) n += s->playing() ? 1 : 0;
  return n;
}

void SyntheticAudioHost::record(std::string line) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(line));
}

// Also sweeps out expired entries. When close() runs from the stream's destructor its weak pointer
// no longer locks, so the first condition is what removes it.
void SyntheticAudioHost::forget(SyntheticStream* stream) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [&](const std::weak_ptr<SyntheticStream>& w) {
    auto s = w.lock();
    return !s || s.get() == stream;
  });
}

std::shared_ptr<SyntheticAudioHost> make_headless_audio_host(App& app) {
  auto host = std::make_shared<SyntheticAudioHost>();
  SyntheticDevice mic;
  mic.name = "Headless Microphone";
  mic.signal = SyntheticDevice::Signal::Silence;
  SyntheticDevice speakers;
  speakers.name = "Headless Speakers";
  // Silence still starts a generator thread, so output callbacks run without anyone pulling; a Fed
  // device would wait for pull_output().
  speakers.signal = SyntheticDevice::Signal::Silence;
  host->set_device(SyntheticAudioHost::Side::Input, mic);
  host->set_device(SyntheticAudioHost::Side::Output, speakers);
  std::weak_ptr<SyntheticAudioHost> weak = host;
  (void)app.listen(std::string(kAudioScriptEvent), [weak](const OrderedJson& payload) {
    // The listener holds the host weakly, so it does not extend the host's life and ignores events
    // that come after it.
    if (auto h = weak.lock()) {
      if (auto applied = h->apply_script(payload); !applied)
        std::fprintf(stderr, "[headless-audio] %s\n", applied.error().c_str());
    }
  });
  return host;
}

}  // namespace zorvi::platform::headless
