/*
 * Records from and plays to a PulseAudio server, turning its asynchronous API into calls that
 * return when done. PulseAudioHost keeps a live Connection and looks up the default source or sink
 * on it; the resulting PulseDevice has that Connection open a PulseStream, which stays corked
 * until play(). The threads meet at the threaded main loop's lock: callers take it through
 * LoopLock and wait, while PulseAudio's callbacks run on the loop's thread with it held, store a
 * result and signal. Devices and streams share ownership of the Connection, so its loop and
 * context outlive them.
 */
#include "platform/desktop/pulse_audio_host.h"

#include <pulse/pulseaudio.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_library.h"

namespace zorvi::platform::desktop {

namespace {

// The PulseAudio client library, loaded when audio is first asked for: with its codecs it is a
// dozen libraries that a run without a recording never needs.
#define ZORVI_PULSE_FUNCTIONS(X) \
  X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info) \
  X(pa_context_get_sink_info_by_name) X(pa_context_get_source_info_by_name) X(pa_context_get_state) \
  X(pa_context_new) X(pa_context_set_state_callback) X(pa_context_unref) X(pa_operation_get_state) \
  X(pa_operation_unref) X(pa_sample_spec_valid) X(pa_stream_begin_write) X(pa_stream_connect_playback) \
  X(pa_stream_connect_record) X(pa_stream_cork) X(pa_stream_disconnect) X(pa_stream_drop) \
  X(pa_stream_get_state) X(pa_stream_new) X(pa_stream_peek) X(pa_stream_readable_size) \
  X(pa_stream_set_read_callback) X(pa_stream_set_state_callback) X(pa_stream_set_write_callback) \
  X(pa_stream_unref) X(pa_stream_write) X(pa_strerror) X(pa_threaded_mainloop_free) \
  X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new) \
  X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) \
  X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_usec_to_bytes)

// One slot for each name in the list above, filled from the same list in pulse_library(). A new
// PulseAudio call made through pa() needs its function added to that list.
struct Pulse {
  ZORVI_PULSE_FUNCTIONS(ZORVI_LIBRARY_SLOT)
};

// The function-local static is built once even when threads race to it. It is never deleted, so
// the function table stays usable while other statics are destroyed at exit.
const base::LoadedLibrary<Pulse>& pulse_library() {
  static const auto* once =
      new base::LoadedLibrary<Pulse>("libpulse.so.0", [](base::SharedLibrary& library, Pulse& functions) {
        ZORVI_PULSE_FUNCTIONS(ZORVI_LIBRARY_BIND)
      });
  return *once;
}

// Only once a connection exists, which needs the library loaded.
const Pulse& pa() { return pulse_library().functions; }

constexpr const char* kClientName = "Zorvi";

// Holds the threaded main loop's lock for a scope (never taken on the loop's own thread).
class LoopLock {
 public:
  // The main loop's lock is recursive, so code that holds it may call something that takes it
  // again, as happens when open_stream() fails and the new stream closes itself.
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa().pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa().pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Gives the format to ask for, which need not be the device's own, since the server converts
// between the two. A big-endian 32-bit device gives I32, which pa_format_of() turns into the
// little-endian layout. An unknown format gives nullopt, for which config_of() falls back to I16.
std::optional<SampleFormat> format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S32LE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24_32LE: return SampleFormat::I24;
    // Companded and big-endian forms are converted by the server; we take 16-bit samples.
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16BE: return SampleFormat::I16;
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    default: return std::nullopt;
  }
}

// The reverse mapping, for the formats the stream callbacks can hand over as typed spans. A
// nullopt here becomes an error in open_stream() before the server is asked for anything.
std::optional<pa_sample_format_t> pa_format_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;  // i8, u16 and f64 have no server format
  }
}

struct DeviceInfo {
  std::string name;         // the server's name of the device (a source, or a sink)
  std::string description;  // what users see
  std::string monitor;      // a sink's monitor source
  pa_sample_spec layout{};
  bool is_monitor = false;  // a source that is another sink's monitor
};

class Connection;

class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, pa_stream* stream, SampleFormat format,
              InputCallback in, OutputCallback out, StreamErrorCallback error);
  // close() runs in the destructor's body, while connection_ still holds the loop and lock it
  // needs. After an explicit close() it finds closed_ set and does nothing.
  ~PulseStream() override { close(); }
  std::expected<void, std::string> play() override;
  void close() override;

  void on_read();
  void on_write(std::size_t bytes);
  void on_state();

 private:
  std::shared_ptr<Connection> connection_;
  // Owned: close() drops the reference and sets this to null. It is used with the loop's lock
  // held, either through LoopLock or inside a callback.
  pa_stream* stream_;
  // Decides how on_read() and on_write() cast the raw bytes, so it must agree with the sample spec
  // the stream was created with.
  SampleFormat format_;
  InputCallback in_;
  OutputCallback out_;
  StreamErrorCallback error_;
  std::vector<std::uint8_t> scratch_;
  bool closed_ = false;
};

// One context on one threaded main loop, shared by the host's devices and streams.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection() {
    // The loop's thread has to end first: after that nothing else touches the context, which is
    // then taken down without the lock. Stopping joins that thread, so it must not be done with
    // the lock held or from a callback. The checks let this also clean up after a connect() that
    // stopped halfway.
    if (loop_ && started_) pa().pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa().pa_context_disconnect(context_);
      pa().pa_context_unref(context_);
    }
    if (loop_) pa().pa_threaded_mainloop_free(loop_);
  }

  // Blocks until the server accepts the context or the attempt fails. Meant to run once on a new
  // object: it overwrites loop_ and context_ without releasing earlier ones. After a failure the
  // destructor releases whatever was created.
  std::expected<void, std::string> connect() {
    loop_ = pa().pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("couldn't create the PulseAudio main loop"));
    context_ = pa().pa_context_new(pa().pa_threaded_mainloop_get_api(loop_), kClientName);
    if (!context_) return std::unexpected(std::string("couldn't create the PulseAudio context"));
    // Set before connecting so that no state change goes unnoticed. The signal wakes the wait loop
    // below and, if the server goes away later, an operation being waited for in wait().
    pa().pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { pa().pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0); },
        this);
    // NOAUTOSPAWN keeps the client library from starting a server of its own when none runs; the
    // connection then simply fails. No lock is needed yet, as the loop's thread has not started.
    if (pa().pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail();
    if (pa().pa_threaded_mainloop_start(loop_) < 0) return std::unexpected(std::string("couldn't start the PulseAudio main loop"));
    started_ = true;
    // From here the loop's thread runs and the context may be touched only under the lock. State
    // changes happen with that lock held, so none can slip in between reading the state and
    // starting to wait.
    LoopLock lock(loop_);
    for (;;) {
      auto state = pa().pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(state)) return fail();
      // Waiting releases the lock so the loop's thread can work, and takes it again before
      // returning. A wake-up says only that something changed, hence the fresh look at the state.
      pa().pa_threaded_mainloop_wait(loop_);
    }
  }

  // Tells whether the context is still ready at this moment. The server can go away right after,
  // so later calls still have to handle failure.
  bool alive() {
    LoopLock lock(loop_);
    return pa().pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // The context keeps only its latest error, so read this before making another PulseAudio call,
  // with the lock held or from a callback.
  std::string error_text() const { return pa().pa_strerror(pa().pa_context_errno(context_)); }

  // Runs an operation to its end; `done` is set by its callback. Call with the loop locked.
  void wait(pa_operation* op) {
    // No operation means the request failed at once and no callback will come. The caller's result
    // then keeps its initial value, which each caller treats as failure.
    if (!op) return;
    while (pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa().pa_threaded_mainloop_wait(loop_);
    // Reached when the operation is done or was cancelled, as happens when the connection is lost.
    // In the second case its callback has not delivered a result.
    pa().pa_operation_unref(op);
  }

  // Asks the server for the name of its default source (true) or sink (false). Gives nullopt when
  // the request fails or the server has no such default.
  std::optional<std::string> default_name(bool source) {
    LoopLock lock(loop_);
    // Lives on this stack frame and is handed to the callback by address. That holds because
    // wait() returns only after the operation has stopped running.
    struct Out {
      Connection* self;
      bool source;
      std::optional<std::string> name;
    } out{this, source, std::nullopt};
    wait(pa().pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* p) {
          auto* o = static_cast<Out*>(p);
          const char* n = info ? (o->source ? info->default_source_name : info->default_sink_name) : nullptr;
          // The name belongs to the server info, which is valid only during the callback, so it is
          // copied here.
          if (n && *n) o->name = n;
          pa().pa_threaded_mainloop_signal(o->self->loop_, 0);
        },
        &out));
    return out.name;
  }

  // Looks a source up by name, with nullopt when there is none or the request fails.
  std::optional<DeviceInfo> source_info(const std::string& name) {
    LoopLock lock(loop_);
    struct Out {
      Connection* self;
      std::optional<DeviceInfo> info;
    } out{this, std::nullopt};
    wait(pa().pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* p) {
          auto* o = static_cast<Out*>(p);
          // The callback is called with eol 0 for an entry and once more with a non-zero eol at
          // the end of the list or on an error, without an entry. That last call must not
          // overwrite the result.
          if (eol == 0 && i) {
            DeviceInfo d;
            d.name = i->name ? i->name : "";
            d.description = i->description ? i->description : d.name;
            d.layout = i->sample_spec;
            // An ordinary source such as a microphone has PA_INVALID_INDEX here; a monitor has the
            // index of its sink.
            d.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
            o->info = d;
          }
          pa().pa_threaded_mainloop_signal(o->self->loop_, 0);
        },
        &out));
    return out.info;
  }

  // The counterpart of source_info() for sinks. It also takes the name of the monitor source,
  // through which PulseDevice records what the sink plays.
  std::optional<DeviceInfo> sink_info(const std::string& name) {
    LoopLock lock(loop_);
    struct Out {
      Connection* self;
      std::optional<DeviceInfo> info;
    } out{this, std::nullopt};
    wait(pa().pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* p) {
          auto* o = static_cast<Out*>(p);
          if (eol == 0 && i) {
            DeviceInfo d;
            d.name = i->name ? i->name : "";
            d.description = i->description ? i->description : d.name;
            d.monitor = i->monitor_source_name ? i->monitor_source_name : "";
            d.layout = i->sample_spec;
            o->info = d;
          }
          pa().pa_threaded_mainloop_signal(o->self->loop_, 0);
        },
        &out));
    return out.info;
  }

  // A connected, corked stream: recording from `source`, or playing to `sink`.
  std::expected<std::unique_ptr<AudioStream>, std::string> open_stream(const StreamConfig& config, bool record,
                                                                      const std::string& device, InputCallback in,
                                                                      OutputCallback out, StreamErrorCallback error) {
    // The configuration is checked before anything is created, so these early errors need no
    // cleanup.
    if (!is_stream_format(config.format))
      return std::unexpected("unsupported sample format: " + std::string(sample_format_name(config.format)));
    auto pa_format = pa_format_of(config.format);
    if (!pa_format)
      return std::unexpected("the sound server has no " + std::string(sample_format_name(config.format)) + " samples");
    pa_sample_spec layout{*pa_format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa().pa_sample_spec_valid(&layout)) return std::unexpected(std::string("invalid stream configuration"));

    LoopLock lock(loop_);
    pa_stream* s = pa().pa_stream_new(context_, record ? "Meeting capture" : "Keep-alive", &layout, nullptr);
    if (!s) return std::unexpected(error_text());
    // From here the PulseStream owns s and every early return below releases it. It is declared
    // after the lock, so it is destroyed first, with the lock still held. shared_from_this()
    // requires this Connection to be held by a shared_ptr, as PulseAudioHost does.
    auto stream = std::make_unique<PulseStream>(shared_from_this(), s, config.format, std::move(in), std::move(out),
                                                std::move(error));
    PulseStream* raw = stream.get();
    pa().pa_stream_set_state_callback(
        s, [](pa_stream*, void* p) { static_cast<PulseStream*>(p)->on_state(); }, raw);
    int rc;
    // Starting corked means no audio flows before play(). With ADJUST_LATENCY the server tunes the
    // device's latency towards the buffer sizes asked for, instead of leaving it as it is.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (record) {
      pa().pa_stream_set_read_callback(
          s, [](pa_stream*, std::size_t, void* p) { static_cast<PulseStream*>(p)->on_read(); }, raw);
      pa_buffer_attr attr{};
      // The value -1 leaves the maximum buffer length to the server.
      attr.maxlength = static_cast<std::uint32_t>(-1);
      // Asks for pieces of 20 ms. For 48000 Hz stereo float that is 960 frames of 8 bytes, or 7680
      // bytes per piece.
      attr.fragsize = static_cast<std::uint32_t>(pa().pa_usec_to_bytes(20000, &layout));
      rc = pa().pa_stream_connect_record(s, device.c_str(), &attr, flags);
    } else {
      pa().pa_stream_set_write_callback(
          s, [](pa_stream*, std::size_t bytes, void* p) { static_cast<PulseStream*>(p)->on_write(bytes); }, raw);
      rc = pa().pa_stream_connect_playback(s, device.c_str(), nullptr, flags, nullptr, nullptr);
    }
    if (rc < 0) return std::unexpected(error_text());
    // on_state() signals each change of state, so this loop ends once the server has accepted or
    // refused the stream.
    for (;;) {
      auto state = pa().pa_stream_get_state(s);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return std::unexpected(error_text());
      pa().pa_threaded_mainloop_wait(loop_);
    }
    return stream;
  }

 private:
  std::unexpected<std::string> fail() {
    return std::unexpected(context_ ? error_text() : std::string("no PulseAudio context"));
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

PulseStream::PulseStream(std::shared_ptr<Connection> connection, pa_stream* stream, SampleFormat format,
                         InputCallback in, OutputCallback out, StreamErrorCallback error)
    : connection_(std::move(connection)),
      stream_(stream),
      format_(format),
      in_(std::move(in)),
      out_(std::move(out)),
      error_(std::move(error)) {}

// Uncorks the stream and waits for the server's answer. Like every wait on the loop, it must not
// be called from one of the stream's own callbacks.
std::expected<void, std::string> PulseStream::play() {
  LoopLock lock(connection_->loop());
  if (closed_) return std::unexpected(std::string("the stream is closed"));
  struct Out {
    Connection* c;
    // Stays 0 if the request could not be sent or was cancelled, so both count as failure.
    int ok = 0;
  } out{connection_.get()};
  connection_->wait(pa().pa_stream_cork(
      stream_, 0,
      [](pa_stream*, int success, void* p) {
        auto* o = static_cast<Out*>(p);
        o->ok = success;
        pa().pa_threaded_mainloop_signal(o->c->loop(), 0);
      },
      &out));
  if (!out.ok) return std::unexpected(connection_->error_text());
  return {};
}

void PulseStream::close() {
  // Callbacks run on the loop's thread with the loop locked: once we hold the lock and have
  // cleared them, none runs again.
  LoopLock lock(connection_->loop());
  if (closed_) return;
  closed_ = true;
  // Clearing the callbacks before disconnecting also keeps the disconnect itself from reaching
  // on_state().
  pa().pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa().pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa().pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa().pa_stream_disconnect(stream_);
  pa().pa_stream_unref(stream_);
  stream_ = nullptr;
}

template <class T>
InputSamples input_view(const void* data, std::size_t bytes) {
  // Counts samples, not frames, with channels interleaved: 7680 bytes of stereo float make 1920
  // samples. The view borrows the server's buffer and is valid only until the pa_stream_drop() in
  // on_read().
  return std::span<const T>(static_cast<const T*>(data), bytes / sizeof(T));
}

// Runs on the loop's thread with the lock held and hands over each piece that has arrived. The
// input callback runs in here too, so a slow one holds up the whole connection.
void PulseStream::on_read() {
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa().pa_stream_readable_size(stream_) > 0) {
    if (pa().pa_stream_peek(stream_, &data, &bytes) < 0) {
      if (error_) error_(connection_->error_text());
      return;
    }
    // Nothing is buffered. No piece was taken, so there is none to drop.
    if (bytes == 0) return;
    // A hole (data lost by the server) has no samples to hand on.
    if (data && in_) {
      switch (format_) {
        case SampleFormat::U8: in_(input_view<std::uint8_t>(data, bytes)); break;
        case SampleFormat::I16: in_(input_view<std::int16_t>(data, bytes)); break;
        case SampleFormat::I32: in_(input_view<std::int32_t>(data, bytes)); break;
        // open_stream() lets through only the four formats of pa_format_of(), so what remains here
        // is F32.
        default: in_(input_view<float>(data, bytes)); break;
      }
    }
    // Removes the piece just peeked, and is needed for a hole as well: otherwise the next peek
    // would return the same one forever.
    pa().pa_stream_drop(stream_);
  }
}

// Has the output callback fill the server's own buffer, on the loop's thread. The count is passed
// both ways: it goes in as what the server asks for and comes back as what the buffer holds, so
// the spans and the write use the new value.
void PulseStream::on_write(std::size_t bytes) {
  void* data = nullptr;
  if (pa().pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data) {
    if (error_) error_(connection_->error_text());
    return;
  }
  if (out_) {
    switch (format_) {
      case SampleFormat::U8: out_(std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), bytes)); break;
      case SampleFormat::I16: out_(std::span<std::int16_t>(static_cast<std::int16_t*>(data), bytes / 2)); break;
      case SampleFormat::I32: out_(std::span<std::int32_t>(static_cast<std::int32_t*>(data), bytes / 4)); break;
      default: out_(std::span<float>(static_cast<float*>(data), bytes / 4)); break;
    }
  }
  // The data came from pa_stream_begin_write(), so it is written without a further copy and needs
  // no free function.
  pa().pa_stream_write(stream_, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

// The signal wakes open_stream() while it waits for the stream to become ready. A failure at that
// stage reaches the error callback as well as open_stream()'s own result.
void PulseStream::on_state() {
  auto state = pa().pa_stream_get_state(stream_);
  pa().pa_threaded_mainloop_signal(connection_->loop(), 0);
  if (state == PA_STREAM_FAILED && error_) error_(connection_->error_text());
}

StreamConfig config_of(const pa_sample_spec& layout) {
  StreamConfig c;
  c.channels = layout.channels;
  c.sample_rate = layout.rate;
  c.format = format_of(layout.format).value_or(SampleFormat::I16);
  return c;
}

class PulseDevice : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, DeviceInfo info, bool sink)
      : connection_(std::move(connection)), info_(std::move(info)), sink_(sink) {}

  std::expected<std::string, std::string> name() const override { return info_.description; }
  std::expected<StreamConfig, std::string> default_input_config() const override {
    // A sink refuses this although build_input_stream() can record it: the format of its monitor
    // is taken from default_output_config().
    if (sink_) return std::unexpected(std::string("an output device has no input configuration"));
    return config_of(info_.layout);
  }
  std::expected<StreamConfig, std::string> default_output_config() const override {
    if (!sink_) return std::unexpected(std::string("an input device has no output configuration"));
    return config_of(info_.layout);
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(const StreamConfig& config,
                                                                              InputCallback data,
                                                                              StreamErrorCallback error) override {
    // On a sink, its monitor carries what it plays.
    return connection_->open_stream(config, true, sink_ ? info_.monitor : info_.name, std::move(data), nullptr,
                                    std::move(error));
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                               OutputCallback data,
                                                                               StreamErrorCallback error) override {
    if (!sink_) return std::unexpected(std::string("an input device cannot play"));
    return connection_->open_stream(config, false, info_.name, nullptr, std::move(data), std::move(error));
  }

 private:
  std::shared_ptr<Connection> connection_;
  DeviceInfo info_;
  bool sink_;
};

class PulseAudioHost : public AudioHost {
 public:
  // Connects if needed and blocks on the server. A null result covers no library, no server, no
  // default source, or one that is a monitor.
  std::shared_ptr<AudioDevice> default_input_device() override {
    auto c = connection();
    if (!c) return nullptr;
    auto name = c->default_name(true);
    if (!name) return nullptr;
    auto info = c->source_info(*name);
    // A sink's monitor as the default source means there is no microphone; recording it would
    // put the system audio on both channels.
    if (!info || info->is_monitor) return nullptr;
    return std::make_shared<PulseDevice>(c, std::move(*info), false);
  }

  std::shared_ptr<AudioDevice> default_output_device() override {
    auto c = connection();
    if (!c) return nullptr;
    auto name = c->default_name(false);
    if (!name) return nullptr;
    auto info = c->sink_info(*name);
    // Without a monitor the sink's sound could not be recorded, so it is not offered as a device.
    if (!info || info->monitor.empty()) return nullptr;
    return std::make_shared<PulseDevice>(c, std::move(*info), true);
  }

 private:
  // The server may have gone away or come up since the last recording: connect afresh then.
  std::shared_ptr<Connection> connection() {
    // Held through the whole connection attempt, so two callers at once end up sharing one
    // connection rather than opening two.
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->alive()) return connection_;
    // Without the library there is no server to reach, as when none runs.
    if (!base::table_of(pulse_library())) return nullptr;
    auto c = std::make_shared<Connection>();
    if (!c->connect()) return nullptr;
    // Kept only once it works. A dead connection replaced here lives on until the last device or
    // stream that holds it is gone.
    connection_ = c;
    return c;
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host() { return std::make_shared<PulseAudioHost>(); }

}  // namespace zorvi::platform::desktop
