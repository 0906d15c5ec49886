/*
 * Parses minisign keys and signatures into fixed-size structs and checks data against them.
 * verify_minisign_base64 runs the whole path: it removes the outer base64 layer, passes each text
 * to its parser and gives both results to minisign_verify. That compares the key ids, then checks
 * the signature over the data and last the one over the trusted comment. The first failure ends
 * the run and comes back as text.
 */
#include "releases/minisign.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"

namespace zorvi::releases {
namespace {

using Fail = std::unexpected<std::string>;

// Lines split on "\n", with a trailing "\r" dropped from each and a last empty line ignored.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller's buffer must outlive them. "a\r\nb\n" gives "a"
  // and "b", while an empty line in the middle is kept and counts towards the line positions the
  // parsers rely on.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // On the last line without a newline, `end` is npos and substr takes all that remains.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads exactly N bytes with no length check, so callers must have established the size first, as
// the parsers do with their blob sizes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

// The encodings of the eight points of small order (the identity among them). Such a key
// verifies signatures made without any secret, and OpenSSL's plain verify does not refuse it.
// Compared without the sign bit of x, so that the non-canonical twins (x = -0, y = p or p + 1)
// are refused too.
constexpr std::uint8_t kSmallOrderKeys[][32] = {
    // y = 0: the two points of order 4
    {0},
    // y = 1: the identity
    {0x01},
    // two pairs of order 8
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    // y = p - 1: the point of order 2
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // y = p and y = p + 1: 0 and 1 again, written unreduced
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

bool has_small_order(const std::array<std::uint8_t, 32>& key) {
  for (const auto& known : kSmallOrderKeys) {
    // The top bit of the last byte is the sign of x. It is masked in the key and clear in each
    // table entry, so a last byte of 0xff becomes 0x7f and can still match.
    bool same = (key[31] & 0x7f) == known[31];
    for (std::size_t i = 0; i < 31 && same; ++i) same = key[i] == known[i];
    if (same) return true;
  }
  return false;
}

// The trailing space is part of the prefix; a line without it is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return Fail("The update public key is not a minisign key.");
  auto blob = base::base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the offsets
  // 2 and 10 below.
  if (!blob || blob->size() != 42 || !blob->starts_with("Ed")) {
    return Fail("The update public key is not a minisign Ed25519 key.");
  }
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(key.key, std::string_view(*blob).substr(10, 32));
  // Refused while parsing, so a key returned from here has already passed the test and
  // minisign_verify doesn't repeat it.
  if (has_small_order(key.key)) return Fail(std::string(kSmallOrderKey));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Fail("The update signature is not a minisign signature.");
  }
  auto blob = base::base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The two accepted
  // tags differ only in the case of the second letter, so the comparison must stay case-sensitive.
  if (!blob || blob->size() != 74 || !(blob->starts_with("Ed") || blob->starts_with("ED"))) {
    return Fail("The update signature uses an unknown algorithm.");
  }
  auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != 64) return Fail("The update signature's trusted comment is not signed.");
  MinisignSignature sig;
  sig.prehashed = blob->starts_with("ED");
  copy_into(sig.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(sig.signature, std::string_view(*blob).substr(10, 64));
  // Keeps the comment's exact bytes after the prefix, since they are part of what the global
  // signature covers; trimming or normalising them would make that check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view data) {
  // The id is just a label that gives a clearer message for a wrong key; the signature checks
  // below are what prove anything.
  if (key.key_id != signature.key_id) return Fail("The update was signed with another key.");
  // Declared outside the branch because `signed_bytes` may view it until the verification is done.
  std::string digest;
  std::string_view signed_bytes = data;
  if (signature.prehashed) {
    auto d = base::blake2b_512(data);
    digest.assign(reinterpret_cast<const char*>(d.data()), d.size());
    signed_bytes = digest;
  }
  if (!base::ed25519_verify(key.key, signed_bytes, signature.signature)) {
    return Fail("The update's signature does not match its contents.");
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment, with no
  // separator. This ties the comment to this one signature, so a comment taken from another file
  // fails.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!base::ed25519_verify(key.key, global, signature.global_signature)) {
    return Fail("The update signature's trusted comment does not match.");
  }
  return {};
}

std::expected<void, std::string> verify_minisign_base64(std::string_view public_key_base64,
                                                        std::string_view signature_base64, std::string_view data) {
  // Two base64 layers are involved: this one wraps the whole file text, and the parsers decode the
  // inner lines. The key is handled first, so a bad key is reported even when the signature is bad
  // too.
  auto key_text = base::base64_decode(public_key_base64);
  if (!key_text) return Fail("The update public key is not valid base64.");
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return Fail(key.error());
  auto sig_text = base::base64_decode(signature_base64);
  if (!sig_text) return Fail("The update signature is not valid base64.");
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) return Fail(sig.error());
  return minisign_verify(*key, *sig, data);
}

}  // namespace zorvi::releases
