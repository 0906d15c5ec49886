/*
 * Checks the hashing, signature, random and hex helpers against fixed answers, and against a
 * second route to the same result where there is no fixed answer. Digests are compared with
 * literals, and an incremental hash with the one-shot hash of the same bytes. Signatures are
 * verified once from a literal vector and once from keys that OpenSSL generates during the test,
 * so signer and verifier are separate code there. Random output can only be tested for shape,
 * length and not repeating.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "base/base64.h"

namespace zorvi::base {
namespace {

// Reads two digits per byte, so "00ab" gives 0x00 and 0xab. An odd last digit is dropped by the
// loop bound, and std::stoi throws when a pair does not start with a hex digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The fingerprint form: unpadded base64url of the digest is always 43 characters.
  EXPECT_EQ(base64url_encode(std::span<const std::uint8_t>(sha256("token"))).size(), 43u);
}

TEST(Sha256, IncrementalEqualsOneShot) {
  std::string data(100000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha256 h;
  h.update(std::string_view(data).substr(0, 1));
  // SHA-256 works on 64-byte blocks. The first piece leaves one byte buffered, this one ends
  // exactly on a block boundary (65536 = 1024 * 64), and the last leaves 32 bytes for finish().
  h.update(std::string_view(data).substr(1, 65535));
  h.update(std::string_view(data).substr(65536));
  EXPECT_EQ(h.finish(), sha256(data));
}

TEST(Blake2b512, KnownDigests) {
  EXPECT_EQ(to_hex(blake2b_512("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1448"
            "b755d56f701afe9be2ce");
  EXPECT_EQ(to_hex(blake2b_512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38aa8"
            "dbf1925ab92386edd4009923");
}

TEST(Ed25519, VerifiesTheRfc8032Vector) {
  auto pk = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
      "5141438e7a100b");
  std::span<const std::uint8_t, 32> key(pk.data(), 32);
  std::span<const std::uint8_t, 64> signature(sig.data(), 64);
  EXPECT_TRUE(ed25519_verify(key, "", signature));
  EXPECT_FALSE(ed25519_verify(key, "x", signature));
  // The span views sig's memory, so the next call sees the flipped bit without a new span.
  sig[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, "", signature));
}

TEST(Ed25519, VerifiesFreshSignaturesAndRefusesOtherKeys) {
  // The caller owns the returned key and frees it with EVP_PKEY_free.
  auto make_key = [] {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
  };
  EVP_PKEY* signer = make_key();
  EVP_PKEY* other = make_key();
  const std::string message = "a release manifest";
  std::array<std::uint8_t, 64> sig{};
  size_t sig_len = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the message goes through the one-shot
  // EVP_DigestSign.
  ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, signer), 1);
  ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  EVP_MD_CTX_free(md);
  std::array<std::uint8_t, 32> pk{}, other_pk{};
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(signer, pk.data(), &len);
  // The length is read as the buffer's capacity and overwritten with the bytes written, so it is
  // set again before each call.
  len = 32;
  EVP_PKEY_get_raw_public_key(other, other_pk.data(), &len);
  EVP_PKEY_free(signer);
  EVP_PKEY_free(other);

  EXPECT_TRUE(ed25519_verify(pk, message, sig));
  EXPECT_FALSE(ed25519_verify(other_pk, message, sig));
  EXPECT_FALSE(ed25519_verify(pk, message + ".", sig));
}

TEST(Random, UuidV4HasItsShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top two bits are 10, which leaves 8, 9, a or b as this digit.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Random, BytesHaveTheAskedLength) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(32).size(), 32u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Hex, LowerCase) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(to_hex(std::string_view("\x00\xAB\xff", 3)), "00abff");
}

}  // namespace
}  // namespace zorvi::base
