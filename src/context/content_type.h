#pragma once
// The content type the page handler serves a file with.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zorvi::context {

// The type recognised from a file's leading bytes, if any (fonts, common images, wasm, pdf).
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes) noexcept;

// The type for the text after the path's last "." (the whole path without one), compared
// exactly; "text/html" for anything the table does not name.
std::string_view content_type_for_extension(std::string_view path) noexcept;

// Leading bytes first, unless the path ends with ".svg" or they say "text/plain"; then the
// extension table.
std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) noexcept;

}  // namespace zorvi::context
