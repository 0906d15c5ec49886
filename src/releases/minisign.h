#pragma once
// Minisign public keys and signatures, and the check of a file against them: "Ed" signs the
// bytes themselves, "ED" their BLAKE2b-512 digest; the global signature covers the signature and
// the trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zorvi::releases {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

inline constexpr std::string_view kSmallOrderKey = "The update public key is of small order: it would accept any signature.";

// The key file's text (comment line, key line); a key of small order is refused.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text);
// The signature file's text (four lines).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text);

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view data);

// The updater's form: both files base64-encoded, as the configuration and the manifest carry them.
std::expected<void, std::string> verify_minisign_base64(std::string_view public_key_base64,
                                                        std::string_view signature_base64, std::string_view data);

}  // namespace zorvi::releases
