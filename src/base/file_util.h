#pragma once
// Whole-file reads and crash-safe replacement.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base {

// Writes a hidden sibling ".<name>.<random>.tmp", syncs it, renames it over `path` and syncs the
// folder, so readers see the old content or the new, never a mix. An existing file keeps its
// permission bits. On failure the temporary file is removed and `path` is untouched.
std::expected<void, std::string> atomic_replace(const std::filesystem::path& path, std::string_view bytes);
std::expected<void, std::string> atomic_replace(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

// Whole regular files only: a FIFO, device or socket in a file's place is refused without waiting,
// and so is anything larger than `max_bytes`.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{1} << 30;
// For the application's own settings and records.
inline constexpr std::size_t kSettingsFileLimit = std::size_t{4} << 20;

std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = kDefaultReadLimit);
std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::filesystem::path& path,
                                                                      std::size_t max_bytes = kDefaultReadLimit);
// A missing file is not an error here: it reads as nullopt.
std::expected<std::optional<std::string>, std::string> read_file_if_exists(const std::filesystem::path& path,
                                                                          std::size_t max_bytes = kDefaultReadLimit);

// Creates the folder and its missing parents; an existing folder is fine.
std::expected<void, std::string> ensure_directories(const std::filesystem::path& path);

// The final absolute path of an existing item, every link followed (realpath); errno on failure.
std::expected<std::string, int> canonical_existing(const std::string& path);

}  // namespace zorvi::base
