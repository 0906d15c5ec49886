#pragma once
// The signed-in account whose tasks the engine runs, kept in scheduled-tasks-user.txt. Only the
// path is held; the file is read at every use.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::scheduler {

struct ActiveUserPath {
  std::filesystem::path path;
};

// The file's text without the Unicode white space at either end; nullopt when that is empty or
// the file is missing, unreadable or not UTF-8.
std::optional<std::string> read_active_user(const std::filesystem::path& path);

// Writes the id as it is, without a line break, through a temporary sibling and a rename; the
// empty text when nobody is signed in.
std::expected<void, std::string> write_active_user(const std::filesystem::path& path, std::string_view user_id);

}  // namespace zorvi::scheduler
