/*
 * Converts bytes to base64 text and back in the standard and URL-safe alphabets. The public
 * functions only choose alphabet, padding rule and result type for the shared encode and decode.
 * Decoding is strict: padding and length are checked first, then each character, then the leftover
 * bits, and the first failure is returned as a message instead of partial output.
 */
#include "base/base64.h"

#include <array>

#include "base/strcat.h"

namespace zorvi::base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const unsigned char* data, std::size_t size, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8. Unpadded
  // output may need up to two fewer.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = size - i;
  if (rest == 1) {
    // The missing bytes count as zero bits: "M" gives indexes 19 and 16, so "TQ==".
    std::uint32_t v = data[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

constexpr std::array<signed char, 256> make_table(std::string_view alphabet) {
  std::array<signed char, 256> table{};
  // -1 marks bytes outside the alphabet, since 0 is the valid value of 'A'.
  for (auto& t : table) t = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}

constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlSafeTable = make_table(kUrlSafe);

template <class Out>
std::expected<Out, std::string> decode(std::string_view text, const std::array<signed char, 256>& table,
                                       Base64Padding padding) {
  // At most two '=' are stripped. A third stays in the body and fails as an invalid character, as
  // in "A===".
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0 && padding == Base64Padding::Forbidden) {
    return std::unexpected(cat("invalid padding at offset ", body.size()));
  }
  if (pad > 0 && text.size() % 4 != 0) return std::unexpected(std::string("invalid padding"));
  if (pad == 0 && padding == Base64Padding::Required && text.size() % 4 != 0) {
    return std::unexpected(std::string("missing padding"));
  }
  // A single leftover character holds 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::unexpected(std::string("invalid length"));
  if (pad > 0 && (4 - body.size() % 4) % 4 != pad) return std::unexpected(std::string("invalid padding"));

  Out out;
  // The extra 2 covers a last group of three characters, which yields two bytes.
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    signed char v = table[static_cast<unsigned char>(body[i])];
    if (v < 0) return std::unexpected(cat("invalid character at offset ", i));
    // Old bits fall off the top of the unsigned acc harmlessly, as only the newest bits + 6 are
    // read. For "TWE=", bits runs 6, 12 down to 4 (emits 'M'), then 10 down to 2 (emits 'a').
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that two texts cannot decode to the same bytes: "TWE=" passes,
  // while "TWF=" leaves 01 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected(std::string("non-zero trailing bits"));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Viewed as unsigned, because a negative char would sign-extend and spoil the neighbouring bits
  // in encode.
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kStandard, true);
}
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kStandard, true);
}
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  return decode<std::string>(text, kStandardTable, Base64Padding::Required);
}
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_bytes(std::string_view text) {
  return decode<std::vector<std::uint8_t>>(text, kStandardTable, Base64Padding::Required);
}

std::string base64url_encode(std::string_view bytes) {
  // Written without '=', so a decoder that requires padding refuses the text unless its length is
  // a multiple of 4.
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kUrlSafe, false);
}
std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size(), kUrlSafe, false);
}
std::expected<std::string, std::string> base64url_decode(std::string_view text, Base64Padding padding) {
  return decode<std::string>(text, kUrlSafeTable, padding);
}

}  // namespace zorvi::base
