/*
 * Writes and reads whole test files in binary mode, so line ends and odd bytes arrive unchanged,
 * and resolves fixture names against the ZORVI_DIAG_FIXTURES macro.
 */
#pragma once
// Small helpers shared by the diagnostics tests.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zorvi::diag::testing {

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string content;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A missing file gives the same empty string as an empty one, so callers must check the content.
  if (ec) return content;
  content.resize(size);
  in.read(content.data(), static_cast<std::streamsize>(size));
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

inline std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(ZORVI_DIAG_FIXTURES) / name;
}

}  // namespace zorvi::diag::testing
