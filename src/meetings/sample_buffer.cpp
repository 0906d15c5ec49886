/*
 * Turns capture deliveries into 16 kHz mono samples and hands them out oldest first. The resampler
 * appends under the buffer's own mutex while the drain functions remove from the front under the
 * same mutex, so a drain sees a delivery whole or not at all. Once a buffer is abandoned, nothing
 * here revives it.
 */
#include "meetings/sample_buffer.h"

#include <algorithm>

namespace zorvi::meetings {

std::size_t SampleBuffer::size() const {
  std::lock_guard lock(mutex_);
  return abandoned_ ? 0 : samples_.size();
}

std::vector<float> SampleBuffer::drain(std::optional<std::size_t> limit) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return {};
  std::size_t n = limit ? std::min(*limit, samples_.size()) : samples_.size();
  std::vector<float> out(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::vector<float> SampleBuffer::drain_backlog() {
  std::lock_guard lock(mutex_);
  if (abandoned_ || samples_.size() <= kBacklogSamples) return {};
  // With 160500 samples held, the oldest 500 leave and the newest 160000 stay; exactly 160000
  // yields nothing.
  auto excess = static_cast<std::ptrdiff_t>(samples_.size() - kBacklogSamples);
  std::vector<float> out(samples_.begin(), samples_.begin() + excess);
  samples_.erase(samples_.begin(), samples_.begin() + excess);
  return out;
}

void SampleBuffer::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  samples_.clear();
}

CaptureResampler::CaptureResampler(std::shared_ptr<SampleBuffer> buffer, std::uint16_t channels,
                                   std::uint32_t sample_rate)
    : buffer_(std::move(buffer)),
      chunk_(std::max<std::uint32_t>(channels, 1)),
      step_(static_cast<double>(sample_rate) / kCaptureRate) {}

template <class T>
void CaptureResampler::push(std::span<const T> samples) {
  // Taken outside the try block, so the lock is still held when the handler empties the buffer.
  std::unique_lock lock(buffer_->mutex_);
  if (buffer_->abandoned_) return;
  try {
    // A zero rate would never move pos; such a stream yields one sample per frame at most.
    const double step = step_ > 0.0 ? step_ : 1.0;
    for (std::size_t start = 0; start < samples.size(); start += chunk_) {
      std::size_t end = std::min<std::size_t>(start + chunk_, samples.size());
      float sum = 0.0f;
      for (std::size_t i = start; i < end; ++i) sum += sample_to_float(samples[i]);
      // The divisor stays chunk_ even for a short last group, so its missing channels count as
      // silence.
      float m = sum / static_cast<float>(chunk_);
      // pos_ is the next output's place, counted in input frames. At 48000 Hz the step is 3, so
      // frames 0, 3 and 6 each give one sample; at 8000 Hz it is 0.5, so frame 1 gives the
      // midpoint and then itself.
      while (pos_ <= static_cast<double>(index_)) {
        float t = static_cast<float>(pos_ - static_cast<double>(index_ - 1));
        buffer_->samples_.push_back(t * (m - last_) + last_);
        pos_ += step;
      }
      last_ = m;
      ++index_;
    }
  } catch (...) {
    // Out of memory part-way through a delivery: what the buffer holds can no longer be trusted.
    buffer_->abandoned_ = true;
    buffer_->samples_.clear();
  }
}

// The template's body is in this file, so each sample type used elsewhere needs its instantiation
// here.
template void CaptureResampler::push<std::int8_t>(std::span<const std::int8_t>);
template void CaptureResampler::push<std::int16_t>(std::span<const std::int16_t>);
template void CaptureResampler::push<std::int32_t>(std::span<const std::int32_t>);
template void CaptureResampler::push<std::uint8_t>(std::span<const std::uint8_t>);
template void CaptureResampler::push<std::uint16_t>(std::span<const std::uint16_t>);
template void CaptureResampler::push<float>(std::span<const float>);
template void CaptureResampler::push<double>(std::span<const double>);

void CaptureResampler::push(const platform::InputSamples& samples) {
  // A span matches the template exactly, so this call goes there and does not recurse.
  std::visit([this](auto span) { push(span); }, samples);
}

std::vector<float> drain_sample_buffer(SampleBuffer& buffer, std::optional<std::size_t> limit) {
  return buffer.drain(limit);
}

std::vector<float> drain_sample_backlog(SampleBuffer& buffer) { return buffer.drain_backlog(); }

std::pair<std::vector<float>, std::vector<float>> drain_aligned_samples(SampleBuffer* mic, SampleBuffer* system) {
  if (mic && system) {
    // Sizes 500 and 320 give n = 320, leaving 180 for a later call. An abandoned side counts as 0,
    // so the other side then keeps its samples.
    std::size_t n = std::min(mic->size(), system->size());
    auto m = mic->drain(n);
    auto s = system->drain(n);
    return {std::move(m), std::move(s)};
  }
  if (mic) return {mic->drain(std::nullopt), {}};
  if (system) return {{}, system->drain(std::nullopt)};
  return {};
}

}  // namespace zorvi::meetings
