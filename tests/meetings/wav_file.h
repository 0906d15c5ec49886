#pragma once
// Reads a spool file back as a player would: the header's fields and the frames it claims.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/folder_wait.h"

namespace zorvi::meetings::testing {

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until a growing spool holds at least `bytes` on disk: the recording has captured that
// much, however slowly the machine runs.
inline bool wait_for_spool_bytes(const std::filesystem::path& path, std::uintmax_t bytes) {
  return testsupport::wait_for_folder(path.parent_path(), [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return !ec && size >= bytes;
  });
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::int16_t le16s(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

// The canonical 44-byte header of this format with the two sizes given.
inline std::vector<std::uint8_t> expected_header(std::uint32_t riff_size, std::uint32_t data_size) {
  std::vector<std::uint8_t> h = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0x3E, 0, 0, 0x00, 0xFA, 0, 0,
                                 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<std::uint8_t>(riff_size >> (8 * i));
    h[40 + i] = static_cast<std::uint8_t>(data_size >> (8 * i));
  }
  return h;
}

struct WavFrames {
  std::vector<std::int16_t> left, right;
};

// Nothing unless the file is a well-formed WAV of this format whose data fits the file; the
// frames are those the header claims.
inline std::optional<WavFrames> read_wav(const std::filesystem::path& path) {
  auto b = file_bytes(path);
  if (b.size() < 44) return std::nullopt;
  std::vector<std::uint8_t> head(b.begin(), b.begin() + 44);
  std::uint32_t data = le32(b, 40);
  if (head != expected_header(le32(b, 4), data) || le32(b, 4) != 36 + data || data % 4 != 0 || 44 + data > b.size())
    return std::nullopt;
  WavFrames out;
  for (std::size_t at = 44; at < 44 + data; at += 4) {
    out.left.push_back(le16s(b, at));
    out.right.push_back(le16s(b, at + 2));
  }
  return out;
}

}  // namespace zorvi::meetings::testing
