#pragma once
// Digests, signatures and randomness from OpenSSL 3.
#include <array>
#include <cstdint>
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

// Cryptographically secure bytes (the kernel's getrandom, else RAND_bytes). Never returns weak
// or partial output: the process aborts if no secure source answers.
std::string random_bytes(std::size_t count);

// Random version-4 UUID, hyphenated lower-case text ("0f8fad5b-d9cb-469f-a165-70867728950e").
std::string uuid_v4();

}  // namespace zorvi::base
