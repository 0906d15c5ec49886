#pragma once
// Base64 (RFC 4648 section 4, padded) and base64url (section 5, unpadded), strict canonical
// decoding: characters outside the alphabet (white space included), misplaced or missing
// padding, an impossible length and non-zero unused bits in the last character all fail.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);  // "=" padding required
// The same, into a byte buffer of its own.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_bytes(std::string_view text);

enum class Base64Padding { Forbidden, Optional, Required };

std::string base64url_encode(std::string_view bytes);  // never padded
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::expected<std::string, std::string> base64url_decode(std::string_view text,
                                                         Base64Padding padding = Base64Padding::Forbidden);

}  // namespace zorvi::base
