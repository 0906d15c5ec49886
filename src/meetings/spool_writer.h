#pragma once
// The WAV spool of a recording: 16-bit PCM, two channels (microphone left, system audio right)
// at 16 kHz, written through an 8192-byte buffer, with the header's size fields rewritten on
// each flush so the file on disk stays a playable WAV while it grows.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <string_view>

namespace zorvi::meetings {

inline constexpr std::size_t kSpoolBufferBytes = 8192;
inline constexpr std::size_t kWavHeaderBytes = 44;
inline constexpr std::string_view kWriteFailed = "Couldn't write the recording to disk: {}";
inline constexpr std::string_view kWavSizeLimit = "WAV size limit reached";

// Clamped to -1..1, times 32767, truncated toward zero; NaN gives 0.
std::int16_t spool_sample(float x);

class SpoolWriter {
 public:
  // Creates or truncates the file. Nothing reaches the disk yet: the header waits in the buffer.
  static std::expected<SpoolWriter, std::string> create(const std::filesystem::path& path);

  SpoolWriter(SpoolWriter&& other) noexcept;
  SpoolWriter& operator=(SpoolWriter&&) = delete;
  // close(), its failure left unsaid.
  ~SpoolWriter();

  // max(left, right) frames, the shorter side padded with 0. Fails with kWriteFailed filled with
  // the I/O error (or kWavSizeLimit when the 32-bit sizes would wrap); frames_written then does
  // not grow for this call.
  std::expected<void, std::string> write_stereo_frames(std::span<const float> left, std::span<const float> right);
  // Makes the file a complete WAV of every sample accepted so far; writing goes on after it.
  std::expected<void, std::string> flush();
  // The closing rewrite; nothing may be written afterwards.
  std::expected<void, std::string> finalize();
  // Runs the closing rewrite unless finalized, then closes the file. When the disk refuses the
  // rest, the header is made to state the frames that reached it; when it refuses that too, fails
  // with kWriteFailed filled with the I/O error (the header then states an earlier length).
  std::expected<void, std::string> close();

  std::uint64_t frames_written() const { return frames_written_; }
  std::uint32_t data_bytes_written() const { return data_bytes_; }

  // For tests of the size limit: a writer that believes it has accepted `bytes` already.
  void pretend_data_bytes_for_test(std::uint32_t bytes) { data_bytes_ = bytes; }

 private:
  explicit SpoolWriter(int fd);
  std::expected<void, std::string> write_out();
  std::expected<void, std::string> seek(std::int64_t offset);
  void put_u32(std::uint32_t value);
  std::expected<void, std::string> append_sample(std::int16_t sample);
  std::expected<void, std::string> rewrite_header();
  std::expected<void, std::string> salvage_header();

  int fd_ = -1;
  std::array<std::uint8_t, kSpoolBufferBytes> buffer_{};
  std::size_t used_ = 0;
  std::uint32_t data_bytes_ = 0;
  static constexpr std::uint32_t kDataSizeOffset = 40;
  bool finalized_ = false;
  std::uint64_t frames_written_ = 0;
};

}  // namespace zorvi::meetings
