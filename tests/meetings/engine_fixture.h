#pragma once
// A synthetic audio host whose devices deliver only what the test feeds them, at 16 kHz mono
// unless a test says otherwise, and a recorder's log and levels collected for inspection.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "meetings/diagnostic_lines.h"
#include "platform/headless/synthetic_audio.h"

namespace zorvi::meetings::testing {

using platform::SampleFormat;
using platform::headless::SampleBlock;
using platform::headless::SyntheticAudioHost;
using platform::headless::SyntheticDevice;
using Side = SyntheticAudioHost::Side;

inline SyntheticDevice fed_device(std::string name, std::uint16_t channels = 1, std::uint32_t rate = 16000,
                                  SampleFormat format = SampleFormat::F32) {
  SyntheticDevice d;
  d.name = std::move(name);
  d.config = {channels, rate, format};
  return d;
}

class Lines {
 public:
  LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool contains(const std::string& line) const {
    auto a = all();
    return std::find(a.begin(), a.end(), line) != a.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline bool feed(SyntheticAudioHost& host, Side side, std::vector<float> samples) {
  return host.feed(side, SampleBlock::of(std::move(samples)));
}

}  // namespace zorvi::meetings::testing
