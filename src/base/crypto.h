#pragma once
// Digests, signatures and randomness from OpenSSL 3.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace zorvi::base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);  // lower-case, 64 characters

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();  // the object may not be updated afterwards

 private:
  void* ctx_;
};

Blake2b512Digest blake2b_512(std::string_view bytes);

// False for a bad signature and for a key OpenSSL refuses.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                    std::span<const std::uint8_t, 64> signature);

std::string to_hex(std::span<const std::uint8_t> bytes);  // lower-case
std::string to_hex(std::string_view bytes);

inline constexpr std::string_view kNoSecureRandom = "no secure random source answered";

// Cryptographically secure bytes (the kernel's getrandom, else RAND_bytes): all `count` of them,
// or kNoSecureRandom when no secure source answers. Never weak or partial output.
std::expected<std::string, std::string> secure_random_bytes(std::size_t count);

// Where secure bytes come from, so that a flow can be tried with a source that fails.
using RandomSource = std::function<std::expected<std::string, std::string>(std::size_t count)>;

// secure_random_bytes for callers that have no answer for its failure: the process aborts then.
std::string random_bytes(std::size_t count);

// Random version-4 UUID, hyphenated lower-case text ("0f8fad5b-d9cb-469f-a165-70867728950e").
std::string uuid_v4();

}  // namespace zorvi::base
