#pragma once
// The updater as the release commands use it: read one release's manifest and decide by the
// caller's version rule, download its package with a report per chunk and check the package's
// minisign signature against the configured key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/co.h"
#include "base/http.h"
#include "base/semver.h"
#include "base/url.h"
#include "releases/installer.h"

namespace zorvi::releases {

// Manifest platform keys of this build, most specific first.
inline constexpr std::string_view kManifestPlatformKeys[] = {"linux-x86_64-deb", "linux-x86_64"};

// Without a byte per second for this long a package download fails.
inline constexpr std::chrono::seconds kDownloadInactivityLimit{60};

struct UpdaterConfig {
  std::string pubkey;           // base64 of the minisign public-key file
  std::string running_version;  // the application's own version
};

// What a check found: the release and what downloading and installing it need.
struct UpdateHandle {
  std::string version;
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
  base::HttpHeaders headers;
  std::string pubkey;
};

using VersionRule = std::function<bool(const base::SemVer& running, const base::SemVer& manifest)>;

// The release rule: a channel switch always updates; a recovery release updates to any other
// version; otherwise only a greater version does, build metadata breaking a precedence tie.
bool release_version_rule(const base::SemVer& running, const base::SemVer& manifest, bool channel_switch,
                          bool recovery);
// Build metadata order: identifiers field by field, numbers below words, a shorter list lower.
std::strong_ordering compare_build(const base::SemVer& a, const base::SemVer& b);

// A manifest body read into a handle; nullopt when the rule says it is no update.
std::expected<std::optional<UpdateHandle>, std::string> read_update_manifest(std::string_view body,
                                                                             const UpdaterConfig& config,
                                                                             const VersionRule& rule);

// Reads the manifest at `manifest_url` (https only) within `timeout`; nullopt: no update.
base::Awaitable<std::expected<std::optional<UpdateHandle>, std::string>> check_for_update(
    UpdaterConfig config, base::Url manifest_url, VersionRule rule, std::chrono::milliseconds timeout);

// Content-Length as an unsigned decimal number; nullopt otherwise.
std::optional<std::uint64_t> announced_length(const base::HttpHeaders& headers);

// Each chunk's length and the announced total, in order, before the chunk is kept.
using ChunkReport = std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> total)>;

// The verified package bytes, at most `limit` of them (kPackageSizeLimit), from a release address.
base::Awaitable<std::expected<std::string, std::string>> download_update(
    const UpdateHandle& update, ChunkReport report, std::chrono::nanoseconds inactivity_limit = kDownloadInactivityLimit,
    std::size_t limit = kPackageSizeLimit);

inline constexpr std::string_view kDownloadStatusFailure = "Download request failed with status: ";
inline constexpr std::string_view kDownloadStalled = "The download stalled: nothing arrived for too long.";
inline constexpr std::string_view kPackageAddressNotHttps = "The update manifest's download address is not https.";

}  // namespace zorvi::releases
