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
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return Fail("The update public key is not a minisign key.");
  auto blob = base::base64_decode(lines[1]);
  if (!blob || blob->size() != 42 || !blob->starts_with("Ed")) {
    return Fail("The update public key is not a minisign Ed25519 key.");
  }
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(key.key, std::string_view(*blob).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Fail("The update signature is not a minisign signature.");
  }
  auto blob = base::base64_decode(lines[1]);
  if (!blob || blob->size() != 74 || !(blob->starts_with("Ed") || blob->starts_with("ED"))) {
    return Fail("The update signature uses an unknown algorithm.");
  }
  auto global = base::base64_decode(lines[3]);
  if (!global || global->size() != 64) return Fail("The update signature's trusted comment is not signed.");
  MinisignSignature sig;
  sig.prehashed = blob->starts_with("ED");
  copy_into(sig.key_id, std::string_view(*blob).substr(2, 8));
  copy_into(sig.signature, std::string_view(*blob).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view data) {
  if (key.key_id != signature.key_id) return Fail("The update was signed with another key.");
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
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (!base::ed25519_verify(key.key, global, signature.global_signature)) {
    return Fail("The update signature's trusted comment does not match.");
  }
  return {};
}

std::expected<void, std::string> verify_minisign_base64(std::string_view public_key_base64,
                                                        std::string_view signature_base64, std::string_view data) {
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
