/*
 * Hashes bytes, checks Ed25519 signatures and draws random bytes, calling OpenSSL through the
 * table that openssl() returns. One-shot hashes share the digest template, while Sha256 keeps one
 * context from construction through its updates to finish. A failed hash aborts the process, a
 * failed signature check returns false, and secure_random_bytes returns an error. random_bytes
 * turns that error into an abort, and uuid_v4 builds on it.
 */
#include "base/crypto.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/openssl_library.h"

namespace zorvi::base {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { openssl().EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { openssl().EVP_PKEY_free(key); }
};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "[crypto] %s\n", what);
  std::abort();
}

// N must match the algorithm's output size, 32 for SHA-256 and 64 for BLAKE2b-512: OpenSSL writes
// its full length into the array before len can be compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // One-shot digests only fail on allocation failure; a wrong digest would be worse than stopping.
  if (openssl().EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1 || len != N) fatal("digest failed");
  return out;
}

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal. On
// false, a prefix of the buffer may already be filled.
bool kernel_random(unsigned char* out, std::size_t count) {
  while (count > 0) {
    ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return digest<32>(openssl().EVP_sha256(), bytes.data(), bytes.size()); }
Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  return digest<32>(openssl().EVP_sha256(), bytes.data(), bytes.size());
}
std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Sha256::Sha256() : ctx_(openssl().EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      openssl().EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), openssl().EVP_sha256(), nullptr) != 1) {
    fatal("sha256 init failed");
  }
}
Sha256::~Sha256() { openssl().EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view bytes) {
  if (openssl().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    fatal("sha256 update failed");
}
void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (openssl().EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    fatal("sha256 update failed");
}
// Finalizing ends the computation and the context is not initialized again, so call this once per
// object.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (openssl().EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size()) {
    fatal("sha256 final failed");
  }
  return out;
}

Blake2b512Digest blake2b_512(std::string_view bytes) {
  return digest<64>(openssl().EVP_blake2b512(), bytes.data(), bytes.size());
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::string_view message,
                    std::span<const std::uint8_t, 64> signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      openssl().EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(openssl().EVP_MD_CTX_new());
  if (!ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing; it also needs the whole
  // message in one call.
  if (openssl().EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  int rc = openssl().EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // OpenSSL may return a negative value for errors other than a mismatch, so only exactly 1 counts
  // as valid.
  return rc == 1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high four bits come first: 0x3A gives '3', then 'a'.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}
std::string to_hex(std::string_view bytes) {
  return to_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  // The kernel's source first: OpenSSL's generator costs milliseconds to set up, and the
  // invocation key is drawn before the first request is answered.
  if (kernel_random(data, count)) return out;
  // Starts again from the first byte, overwriting whatever a failed kernel_random left behind.
  std::size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int length.
    int chunk = static_cast<int>(std::min<std::size_t>(count - done, 1 << 20));
    if (openssl().RAND_bytes(data + done, chunk) != 1) return std::unexpected(std::string(kNoSecureRandom));
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  auto bytes = secure_random_bytes(count);
  if (!bytes) fatal("no secure random source");
  return std::move(*bytes);
}

std::string uuid_v4() {
  std::string raw = random_bytes(16);
  // The high half of byte 6 holds the version: 0x9C becomes 0x4C.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the variant, binary 10: 0xE7 becomes 0xA7. The other 122 bits
  // stay random.
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
  std::string hex = to_hex(raw);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    // Positions count hex digits, not output characters, giving groups of 8-4-4-4-12 and 36
    // characters in total.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

}  // namespace zorvi::base
