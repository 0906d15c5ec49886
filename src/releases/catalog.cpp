/*
 * Turns a release catalog's JSON text into typed values, picks the reference for a channel, and
 * checks that reference before its URL is used. parse_catalog hands the text and the table of
 * allowed keys to parse_release_json, then walks down through readers for channels, overrides,
 * platforms and references; the first error ends the read and is returned as text. Parsing does
 * not check what a reference points to: select_release_reference chooses one, and
 * validate_release_reference must then accept it to yield a parsed URL. The reader at the end maps
 * JSON strings to channels for typed records.
 */
#include "releases/catalog.h"

#include <array>
#include <limits>

#include "base/strcat.h"
#include "releases/release_json.h"

namespace zorvi::releases {
namespace {

using base::cat;
using base::Json;
using Fail = std::unexpected<std::string>;

constexpr std::array<std::string_view, 4> kReferenceKeys{"releaseId", "version", "manifestUrl", "recovery"};
// The order must match the slots array in read_platform_overrides, which pairs keys and members by
// index.
constexpr std::array<std::string_view, 4> kPlatformKeys{"darwin-aarch64", "darwin-x86_64", "windows-x86_64",
                                                        "linux-x86_64"};
constexpr std::array<std::string_view, 2> kChannelKeys{"stable", "alpha"};
constexpr std::array<std::string_view, 4> kCatalogKeys{"schemaVersion", "revision", "channels", "overrides"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// The catalog's shape by position: root, channels, channels.<ch>, overrides, overrides.<ch>,
// overrides.<ch>.<platform>.
bool catalog_key_listed(std::span<const std::string> parents, std::string_view key) {
  // The number of parents is the depth of the object holding the key. For example, version under
  // overrides, alpha, linux-x86_64 has three parents and is looked up among the reference keys,
  // while the same key at the root is not listed.
  switch (parents.size()) {
    case 0:
      return among(kCatalogKeys, key);
    case 1:
      return (parents[0] == "channels" || parents[0] == "overrides") && among(kChannelKeys, key);
    case 2:
      if (!among(kChannelKeys, parents[1])) return false;
      if (parents[0] == "channels") return among(kReferenceKeys, key);
      return parents[0] == "overrides" && among(kPlatformKeys, key);
    case 3:
      return parents[0] == "overrides" && among(kChannelKeys, parents[1]) && among(kPlatformKeys, parents[2]) &&
             among(kReferenceKeys, key);
    default:
      return false;
  }
}

// A missing key and a value of the wrong type give the same error; an empty string is accepted
// here and left to later checks.
std::expected<std::string, std::string> required_string(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  if (v == nullptr || !v->is_string()) return Fail(cat("bad `", key, "`"));
  return v->get<std::string>();
}

// When several fields are bad, the one reported is the first in the order releaseId, version,
// manifestUrl. An absent recovery keeps the default of Reference, but a present one must be a
// boolean, so null is refused.
std::expected<Reference, std::string> read_reference(const Json& value) {
  if (!value.is_object()) return Fail("reference is not an object");
  Reference r;
  auto id = required_string(value, "releaseId");
  auto version = required_string(value, "version");
  auto url = required_string(value, "manifestUrl");
  if (!id) return Fail(id.error());
  if (!version) return Fail(version.error());
  if (!url) return Fail(url.error());
  r.release_id = std::move(*id);
  r.version = std::move(*version);
  r.manifest_url = std::move(*url);
  if (const Json* rec = field(value, "recovery")) {
    if (!rec->is_boolean()) return Fail("bad `recovery`");
    r.recovery = rec->get<bool>();
  }
  return r;
}

// An optional entry: missing and null are both absent.
template <class T, class Reader>
std::expected<std::optional<T>, std::string> read_entry(const Json& object, std::string_view key, Reader reader) {
  const Json* v = field(object, key);
  // Only missing and null count as absent; a malformed entry fails the whole read instead of being
  // dropped.
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  auto r = reader(*v);
  if (!r) return Fail(r.error());
  return std::optional<T>(std::move(*r));
}

std::expected<PlatformOverrides, std::string> read_platform_overrides(const Json& value) {
  if (!value.is_object()) return Fail("platform overrides are not an object");
  PlatformOverrides p;
  // Index i here belongs to kPlatformKeys[i], so a new platform needs an entry at the same
  // position in both arrays.
  std::optional<Reference>* slots[] = {&p.darwin_aarch64, &p.darwin_x86_64, &p.windows_x86_64, &p.linux_x86_64};
  for (std::size_t i = 0; i < kPlatformKeys.size(); ++i) {
    auto r = read_entry<Reference>(value, kPlatformKeys[i], read_reference);
    if (!r) return Fail(r.error());
    *slots[i] = std::move(*r);
  }
  return p;
}

// The channels object itself must be present and not null, but either channel in it may be absent.
std::expected<Channels, std::string> read_channels(const Json& value) {
  if (!value.is_object()) return Fail("channels are not an object");
  Channels c;
  auto stable = read_entry<Reference>(value, "stable", read_reference);
  auto alpha = read_entry<Reference>(value, "alpha", read_reference);
  if (!stable) return Fail(stable.error());
  if (!alpha) return Fail(alpha.error());
  c.stable = std::move(*stable);
  c.alpha = std::move(*alpha);
  return c;
}

std::expected<Overrides, std::string> read_overrides(const Json& value) {
  if (!value.is_object()) return Fail("overrides are not an object");
  Overrides o;
  auto stable = read_entry<PlatformOverrides>(value, "stable", read_platform_overrides);
  auto alpha = read_entry<PlatformOverrides>(value, "alpha", read_platform_overrides);
  if (!stable) return Fail(stable.error());
  if (!alpha) return Fail(alpha.error());
  o.stable = std::move(*stable);
  o.alpha = std::move(*alpha);
  return o;
}

// Integers only: 1.0 and 1e0 are floats to the reader and are refused.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& object, std::string_view key, std::uint64_t max) {
  const Json* v = field(object, key);
  if (v == nullptr) return Fail(cat("missing `", key, "`"));
  // Negative numbers are not unsigned to the reader and end up as bad. The limit keeps the
  // caller's narrowing lossless: with a maximum of 255, 255 passes and 256 is refused.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n <= max) return n;
  }
  return Fail(cat("bad `", key, "`"));
}

// Slash, percent sign, question mark and hash are outside this set, so a version made of these
// characters stays a single segment when it is put into the expected path.
bool is_release_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

// Alpha is the only value tested; any other value is named stable.
std::string_view channel_name(Channel channel) { return channel == Channel::Alpha ? "alpha" : "stable"; }

std::expected<Catalog, std::string> parse_catalog(std::string_view text) {
  auto doc = parse_release_json(text, catalog_key_listed);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("catalog is not an object");
  Catalog catalog;
  auto schema = read_unsigned(*doc, "schemaVersion", std::numeric_limits<std::uint8_t>::max());
  if (!schema) return Fail(schema.error());
  catalog.schema_version = static_cast<std::uint8_t>(*schema);
  auto revision = read_unsigned(*doc, "revision", std::numeric_limits<std::uint64_t>::max());
  if (!revision) return Fail(revision.error());
  catalog.revision = *revision;
  const Json* channels = field(*doc, "channels");
  if (channels == nullptr) return Fail("missing `channels`");
  auto c = read_channels(*channels);
  if (!c) return Fail(c.error());
  catalog.channels = std::move(*c);
  // Overrides may be left out, which leaves the member unset, but an explicit null reaches
  // read_overrides and fails as not an object.
  if (const Json* overrides = field(*doc, "overrides")) {
    auto o = read_overrides(*overrides);
    if (!o) return Fail(o.error());
    catalog.overrides = std::move(*o);
  }
  return catalog;
}

// A linux-x86_64 override replaces the channel's reference as a whole; fields are not merged. The
// other platforms' overrides are parsed but not consulted here. The result is empty when neither
// the override nor the channel has a reference.
std::optional<Reference> select_release_reference(const Catalog& catalog, Channel channel) {
  if (catalog.overrides) {
    const auto& platforms = channel == Channel::Alpha ? catalog.overrides->alpha : catalog.overrides->stable;
    if (platforms && platforms->linux_x86_64) return platforms->linux_x86_64;
  }
  return channel == Channel::Alpha ? catalog.channels.alpha : catalog.channels.stable;
}

std::expected<base::Url, std::string> validate_release_reference(const Reference& reference,
                                                                 std::string_view downloads_host) {
  // The id must equal the version, so the character check below covers both by looking at the
  // version alone.
  if (reference.release_id.empty() || reference.release_id != reference.version) {
    return Fail(std::string(kInvalidReference));
  }
  for (char c : reference.version)
    if (!is_release_id_char(c)) return Fail(std::string(kInvalidReference));
  auto url = base::Url::parse(reference.manifest_url);
  if (!url) return Fail(url.error());
  // The path is rebuilt from the version and compared whole, which ties the URL to this release:
  // version 1.2.0 requires kReleasesPath followed by 1.2.0/latest.json, and a manifest under
  // another version's folder is refused.
  const std::string expected_path = cat(kReleasesPath, reference.version, "/latest.json");
  if (url->scheme() != "https" || url->host() != downloads_host || url->path() != expected_path ||
      url->query().has_value() || url->fragment().has_value()) {
    return Fail(cat("Release manifest must be an immutable ", downloads_host, " URL"));
  }
  return *std::move(url);
}

}  // namespace zorvi::releases

namespace zorvi::platform {

// Matching is exact, so Stable with a capital is an unknown variant. kNames only feeds the error
// text; a new channel needs its own comparison below as well as an entry there.
ReadResult<releases::Channel> ValueReader<releases::Channel>::read(const OrderedJson& value) {
  static constexpr std::array<std::string_view, 2> kNames{"stable", "alpha"};
  if (!value.is_string()) return std::unexpected(json_reader::invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  if (text == "stable") return releases::Channel::Stable;
  if (text == "alpha") return releases::Channel::Alpha;
  return std::unexpected(json_reader::unknown_variant(text, kNames));
}

}  // namespace zorvi::platform
