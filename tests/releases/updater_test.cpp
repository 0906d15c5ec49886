/*
 * Checks how an update is chosen and verified: the version rule, the manifest reader and the
 * minisign signatures. The rule has its own table, while the manifest test passes in stub rules so
 * that version comparison can't affect what is read. Some signature tests use a freshly made
 * signing key; the small-order tests build key files by hand, because there the point itself has
 * to be chosen. Where a refusal's text is given it is compared exactly, so rewording a message
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/base64.h"
#include "base/file_util.h"
#include "support/temp_dir.h"
#include "releases/minisign.h"
#include "releases/release_fixture.h"
#include "releases/updater.h"

namespace zorvi::releases {
namespace {

base::SemVer v(const char* text) { return base::SemVer::parse(text).value(); }

// With neither flag set the manifest must be strictly newer. Numeric parts compare as numbers, so
// beta.2 to beta.10 is an update. Equal versions are decided by build metadata: none ranks below
// +1, +2 below +10, and a number below a word, so +a to +1 is refused.
TEST(ReleaseVersionRule, Matrix) {
  struct Case {
    const char* running;
    const char* manifest;
    bool channel_switch;
    // Drops the newer-than test but not the test for equality, which includes build metadata:
    // 2.1.0 to 2.1.0+b2 counts as another version and is offered.
    bool recovery;
    bool update;
  };
  const Case cases[] = {
      {"2.1.0", "2.0.0", true, false, true},   // an older release of the other channel
      {"2.1.0", "2.1.0", true, false, true},
      {"2.1.0", "2.0.0", false, false, false},
      {"2.1.0", "2.0.0", false, true, true},   // recovery offers older
      {"2.1.0", "2.1.0", false, true, false},  // but never the running version itself
      {"2.1.0", "2.1.0+b2", false, true, true},
      {"2.1.0-beta.1", "2.1.0", false, false, true},
      {"2.1.0", "2.1.0-beta.1", false, false, false},
      {"2.1.0-beta.2", "2.1.0-beta.10", false, false, true},
      {"2.1.0-beta", "2.1.0-alpha", false, false, false},
      {"0.88.17", "0.88.18", false, false, true},
      {"0.88.17", "0.88.17", false, false, false},
      {"0.9.0", "0.10.0", false, false, true},
      {"2.1.0", "2.1.0+1", false, false, true},  // build metadata breaks the tie
      {"2.1.0+2", "2.1.0+10", false, false, true},
      {"2.1.0+10", "2.1.0+2", false, false, false},
      {"2.1.0+a", "2.1.0+1", false, false, false},
      {"2.1.0+1", "2.1.0+1", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " -> " + c.manifest + (c.channel_switch ? " switch" : "") +
                 (c.recovery ? " recovery" : ""));
    EXPECT_EQ(release_version_rule(v(c.running), v(c.manifest), c.channel_switch, c.recovery), c.update);
  }
}

// The reader answers in two layers: an error text for a manifest it can't use, otherwise an
// optional that is empty when the version rule declines. The table covers the outer layer, the
// last lines the inner one.
TEST(UpdateManifest, ReadsThePlatformEntryAndRefusesUnusableManifests) {
  UpdaterConfig config{"pk", "1.0.0"};
  VersionRule always = [](const base::SemVer&, const base::SemVer&) { return true; };
  struct Case {
    const char* name;
    std::string body;
    std::string outcome;  // download url, or the failure text
  };
  // The deb entry wins over the plain linux-x86_64 key, which is the fallback. Without platforms,
  // url and signature may stand at the top level. An http address is refused as not https, but ftp
  // as no valid URL.
  const Case cases[] = {
      {"deb entry first",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://d/a","signature":"s"},"linux-x86_64-deb":{"url":"https://d/deb","signature":"s"}}})",
       "https://d/deb"},
      {"plain platform key", R"({"version":"2.0.0","pub_date":"2026-01-02T03:04:05Z","platforms":{"linux-x86_64":{"url":"https://d/a","signature":"s"}}})",
       "https://d/a"},
      {"single-platform form", R"({"version":"2.0.0","url":"https://d/one","signature":"s"})", "https://d/one"},
      {"no entry for this platform", R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://d/w","signature":"s"}}})",
       "The update manifest has no entry for linux-x86_64."},
      {"no version", R"({"platforms":{"linux-x86_64":{"url":"https://d/a","signature":"s"}}})",
       "The update manifest has no version."},
      {"bad pub_date", R"({"version":"2.0.0","pub_date":"yesterday","url":"https://d/one","signature":"s"})",
       "The update manifest's pub_date is not an RFC 3339 time."},
      {"not JSON", "<html>", "The update manifest is not a JSON object."},
      {"plain http package", R"({"version":"2.0.0","url":"http://d/one","signature":"s"})",
       "The update manifest's download address is not https."},
      {"unknown scheme", R"({"version":"2.0.0","url":"ftp://d/one","signature":"s"})",
       "The update manifest's download address is not a valid URL."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = read_update_manifest(c.body, config, always);
    // Both branches compare with the same outcome field, so a row that is read when it should be
    // refused, or the reverse, still fails.
    if (handle) {
      ASSERT_TRUE(handle->has_value());
      EXPECT_EQ((*handle)->download_url, c.outcome);
      EXPECT_EQ((*handle)->version, "2.0.0");
      EXPECT_EQ((*handle)->pubkey, "pk");
    } else {
      EXPECT_EQ(handle.error(), c.outcome);
    }
  }
  VersionRule never = [](const base::SemVer&, const base::SemVer&) { return false; };
  auto none = read_update_manifest(R"({"version":"2.0.0","url":"https://d/one","signature":"s"})", config, never);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Minisign, VerifiesBothSignatureKindsAndRefusesTampering) {
  testing::SigningKey key;
  const std::string data = "package bytes";
  EXPECT_EQ(key.public_key_file().size(), 114u);
  // ED signs a BLAKE2b hash of the data and the older Ed signs the data itself. Both must pass for
  // the right bytes and fail once a byte is appended.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    EXPECT_TRUE(verify_minisign_base64(key.public_key_base64(), key.signature_base64(data, prehashed), data).has_value());
    EXPECT_EQ(verify_minisign_base64(key.public_key_base64(), key.signature_base64(data, prehashed), data + "!").error(),
              "The update's signature does not match its contents.");
  }
  // A trusted comment changed after signing.
  std::string file = key.signature_file(data);
  // The searched text is 18 bytes long, so at is the first character after the label. Its leading
  // newline keeps the search from stopping inside the untrusted comment.
  auto at = file.find("\ntrusted comment: ") + 18;
  file.insert(at, "x");
  EXPECT_EQ(verify_minisign_base64(key.public_key_base64(), base::base64_encode(file), data).error(),
            "The update signature's trusted comment does not match.");
  // Another key, or the same key under another id.
  testing::SigningKey other;
  EXPECT_EQ(verify_minisign_base64(other.public_key_base64(), key.signature_base64(data), data).error(),
            "The update was signed with another key.");
  std::string public_key = key.public_key_base64();
  // public_key was copied before this call and keeps the old id, while signatures made from here
  // on carry the new one. The differing id alone gives the refusal.
  key.set_key_id("12345678");
  EXPECT_EQ(verify_minisign_base64(public_key, key.signature_base64(data), data).error(),
            "The update was signed with another key.");
  EXPECT_FALSE(verify_minisign_base64(public_key, base::base64_encode("garbage"), data).has_value());
}

TEST(Minisign, KeyAndSignatureFilesReadBackFromDisk) {
  testing::SigningKey key;
  testsupport::TempDir dir;
  const std::string data(4096, 'd');
  ASSERT_TRUE(base::atomic_replace(dir / "updater.pub", key.public_key_file()));
  ASSERT_TRUE(base::atomic_replace(dir / "prehashed.minisig", key.signature_file(data, true)));
  ASSERT_TRUE(base::atomic_replace(dir / "legacy.minisig", key.signature_file(data, false)));
  auto public_key = parse_minisign_public_key(base::read_file(dir / "updater.pub").value());
  ASSERT_TRUE(public_key.has_value());
  for (const char* name : {"prehashed.minisig", "legacy.minisig"}) {
    SCOPED_TRACE(name);
    auto signature = parse_minisign_signature(base::read_file(dir / name).value());
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ(signature->prehashed, std::string(name) == "prehashed.minisig");
    EXPECT_EQ(signature->trusted_comment, "timestamp:1767225600\tfile:zorvi.deb");
    EXPECT_TRUE(minisign_verify(*public_key, *signature, data).has_value());
  }
}

// Packs a two-letter mark, an eight-byte key id and the point into 42 bytes, which base64 turns
// into 56 characters without padding. The point is not checked.
std::string minisign_key_file(const std::array<std::uint8_t, 32>& point) {
  return "untrusted comment: minisign public key\n" +
         base::base64_encode("Ed" + std::string("keyid-01") + std::string(point.begin(), point.end())) + "\n";
}

TEST(Minisign, RefusesKeysOfSmallOrder) {
  // Fills the array, then lays head over the start and last over the final byte, so the order of
  // the steps matters. A point is stored as y in little-endian order with the sign of x in the top
  // bit: {0xec}, 0xff, 0x7f gives p - 1, that is y = -1, the point of order 2.
  auto encoding = [](std::initializer_list<std::uint8_t> head, std::uint8_t fill = 0, std::uint8_t last = 0) {
    std::array<std::uint8_t, 32> out;
    out.fill(fill);
    std::copy(head.begin(), head.end(), out.begin());
    out[31] = last;
    return out;
  };
  const std::array<std::uint8_t, 32> order8a{0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                             0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                             0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  const std::array<std::uint8_t, 32> order8b{0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
                                             0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
                                             0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
  auto with_sign = [](std::array<std::uint8_t, 32> point) {
    point[31] |= 0x80;
    return point;
  };
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> point;
  };
  // Comparing with only the eight reduced encodings would let the last three rows through, as p
  // stands for y = 0 and p + 1 for y = 1.
  const Case cases[] = {
      // The eight points of small order.
      {"identity", encoding({0x01})},
      {"order 2", encoding({0xec}, 0xff, 0x7f)},
      {"order 4", encoding({})},
      {"order 4, negative", encoding({}, 0, 0x80)},
      {"order 8", order8a},
      {"order 8, negative", with_sign(order8a)},
      {"order 8, second", order8b},
      {"order 8, second negative", with_sign(order8b)},
      // The same points written unreduced or with the sign of a zero x.
      {"identity, negative zero", encoding({0x01}, 0, 0x80)},
      {"y = p", encoding({0xed}, 0xff, 0x7f)},
      {"y = p + 1", encoding({0xee}, 0xff, 0x7f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_minisign_public_key(minisign_key_file(c.point));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), kSmallOrderKey);
  }
  // An ordinary key still reads.
  testing::SigningKey genuine;
  EXPECT_TRUE(parse_minisign_public_key(genuine.public_key_file()).has_value());
}

TEST(Minisign, TheIdentityKeyNoLongerVerifiesAnyFile) {
  // R = identity, S = 0 verifies every message under the identity key.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 0x01;
  // The first 32 bytes are R and the last 32 are S, so setting one byte makes R the identity and
  // leaves S at zero.
  std::string forged(64, '\0');
  forged[0] = 0x01;
  // The same 64 bytes serve as both signatures: with the identity as key, the equation SB = R + hA
  // holds whatever the hash h is.
  const std::string signature_file = "untrusted comment: forged\n" + base::base64_encode("Ed" + std::string("keyid-01") + forged) +
                                     "\ntrusted comment: anything\n" + base::base64_encode(forged) + "\n";
  auto verified = verify_minisign_base64(base::base64_encode(minisign_key_file(identity)),
                                         base::base64_encode(signature_file), "any file at all");
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), kSmallOrderKey);
}

TEST(Minisign, ReadsTheBuiltInKeyFile) {
  // keys/updater.pub, as the build embeds it.
  auto key = parse_minisign_public_key(
      "untrusted comment: minisign public key: 90DE8C49461102E4\n"
      "RWTkAhFGSYzekO3AlX+UOSd0scLx05s+HyQhzHRhoV8G+KeESa/NGU4O\n");
  ASSERT_TRUE(key.has_value());
  // The id bytes run in reverse order of the printed hex: E4 ends the number in the comment but is
  // the first byte.
  EXPECT_EQ(key->key_id[0], 0xE4);
  EXPECT_EQ(key->key_id[7], 0x90);
}

}  // namespace
}  // namespace zorvi::releases
