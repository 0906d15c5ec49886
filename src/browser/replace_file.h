#pragma once
// Replaces a small file of the agent browser whole: a hidden temporary sibling, synced, then
// renamed over it, so a reader sees the old text or the new one, never a part.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvi::browser {

// Fails with the system's own text ("Is a directory"); the temporary file is then gone.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zorvi::browser
