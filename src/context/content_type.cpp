/*
 * Picks a content type by comparing a file's first bytes with known signatures and, when none
 * fits, by looking up the extension in a fixed table. content_type_for joins the two: the bytes
 * win over the extension, so a PNG named "a.txt" is served as image/png. The functions keep no
 * state, and the views they return point at string literals, so they stay valid for the whole run.
 */
#include "context/content_type.h"

#include <array>
#include <utility>

namespace zorvi::context {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  if (bytes.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i)
    if (bytes[i] != static_cast<std::uint8_t>(magic[i])) return false;
  return true;
}

bool has_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
  // The size test comes first because subspan past the end is undefined.
  return bytes.size() >= offset && starts_with(bytes.subspan(offset), magic);
}

using namespace std::string_view_literals;

constexpr std::string_view kFontWoff = "application/font-woff";
constexpr std::string_view kFontSfnt = "application/font-sfnt";
constexpr std::string_view kHtml = "text/html";

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kExtensionTypes = {{
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"bin", "application/octet-stream"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
}};

}  // namespace

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes) noexcept {
  if (starts_with(bytes, "wOFF") || starts_with(bytes, "wOF2")) return kFontWoff;
  // The sv suffix keeps the zero bytes; read as a C string this signature would be empty and match
  // every file.
  if (starts_with(bytes, "\x00\x01\x00\x00"sv) || starts_with(bytes, "true") || starts_with(bytes, "OTTO"))
    return kFontSfnt;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats, so the form name at offset 8, after the four
  // size bytes, is checked too.
  if (starts_with(bytes, "RIFF") && has_at(bytes, 8, "WEBP")) return "image/webp";
  // The literal is split because the hex escape would otherwise take in the "a" as another digit.
  if (starts_with(bytes, "\x00" "asm"sv)) return "application/wasm";
  if (starts_with(bytes, "%PDF-")) return "application/pdf";
  return std::nullopt;
}

std::string_view content_type_for_extension(std::string_view path) noexcept {
  std::size_t dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& [name, type] : kExtensionTypes)
    if (name == ext) return type;
  return kHtml;
}

std::string_view content_type_for(std::string_view path, std::span<const std::uint8_t> bytes) noexcept {
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff_content_type(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  }
  return content_type_for_extension(path);
}

}  // namespace zorvi::context
