#pragma once
// The release catalog ("channels.json"): which release each channel offers, with per-platform
// overrides; read strictly, chosen for this platform, and checked before anything is fetched.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "platform/record_reader.h"

namespace zorvi::releases {

enum class Channel { Stable, Alpha };

std::string_view channel_name(Channel channel);  // "stable", "alpha"

// This build's key among a catalog override's platforms.
inline constexpr std::string_view kCatalogPlatform = "linux-x86_64";

inline constexpr std::string_view kCatalogPath = "/zorvi-desktop/channels.json";
inline constexpr std::string_view kStagingCatalogPath = "/zorvi-desktop/staging/channels.json";
inline constexpr std::string_view kReleasesPath = "/zorvi-desktop/releases/";

inline constexpr std::string_view kUnsupportedSchema = "Unsupported release catalog schema";
inline constexpr std::string_view kInvalidReference = "Invalid release reference";

struct Reference {
  std::string release_id;
  std::string version;
  std::string manifest_url;
  bool recovery = false;
  bool operator==(const Reference&) const = default;
};

struct PlatformOverrides {
  std::optional<Reference> darwin_aarch64;
  std::optional<Reference> darwin_x86_64;
  std::optional<Reference> windows_x86_64;
  std::optional<Reference> linux_x86_64;
  bool operator==(const PlatformOverrides&) const = default;
};

struct Channels {
  std::optional<Reference> stable;
  std::optional<Reference> alpha;
  bool operator==(const Channels&) const = default;
};

struct Overrides {
  std::optional<PlatformOverrides> stable;
  std::optional<PlatformOverrides> alpha;
  bool operator==(const Overrides&) const = default;
};

struct Catalog {
  std::uint8_t schema_version = 0;
  std::uint64_t revision = 0;
  Channels channels;
  std::optional<Overrides> overrides;
  bool operator==(const Catalog&) const = default;
};

// The whole document or a failure; the schema version is not judged here.
std::expected<Catalog, std::string> parse_catalog(std::string_view text);

// The override for this platform first, else the channel's own entry, taken whole.
std::optional<Reference> select_release_reference(const Catalog& catalog, Channel channel);

// The parsed manifest address, or the failure the release check answers.
std::expected<base::Url, std::string> validate_release_reference(const Reference& reference,
                                                                 std::string_view downloads_host);

}  // namespace zorvi::releases

namespace zorvi::platform {
template <>
struct ValueReader<releases::Channel> {
  static constexpr std::string_view expecting = "`stable` or `alpha`";
  static ReadResult<releases::Channel> read(const OrderedJson& value);
};
}  // namespace zorvi::platform
