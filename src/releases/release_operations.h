#pragma once
// The release commands' bodies: check a channel for an offer, download and verify an offer's
// package, install it, discard it. The command handlers hand them the states they borrow.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts_state.h"
#include "base/co.h"
#include "platform/json.h"
#include "releases/catalog.h"
#include "releases/installer.h"
#include "releases/release_channel_state.h"
#include "releases/release_settings.h"
#include "releases/updater.h"

namespace zorvi::releases {

inline constexpr std::string_view kSignInForAlpha = "Sign in to verify Alpha access";
inline constexpr std::string_view kManifestVersionDiffers = "Release manifest version differs from catalog";
inline constexpr std::string_view kOfferExpired = "Release offer expired";
inline constexpr std::string_view kNotDownloaded = "Release is not downloaded";
inline constexpr std::string_view kWithdrawnPrefix = "RELEASE_WITHDRAWN:";
inline constexpr std::string_view kWithdrawn =
    "RELEASE_WITHDRAWN: This release was withdrawn. Check for updates again.";
inline constexpr std::string_view kProgressEvent = "release-channel://download-progress";

struct ReleaseEnvironment {
  ReleaseChannelState& offers;
  const ReleaseSettings& settings;
  accounts::AccountsState& accounts;
  std::function<void(const platform::Json& payload)> emit_progress;  // to every window
  std::function<void(int code)> exit_process;
};

struct ReleaseCheckArgs {
  Channel channel = Channel::Stable;
  Channel running_channel = Channel::Stable;
  std::string running_release_id;
  std::optional<std::string> expected_uid;
  bool dev = false;
};

// The answer to the front end: {"kind":"no-release"}, {"kind":"up-to-date"} or an offer.
base::Awaitable<std::expected<platform::Json, std::string>> check_release_channel(ReleaseEnvironment& env,
                                                                                  ReleaseCheckArgs args);
base::Awaitable<std::expected<void, std::string>> download_release(ReleaseEnvironment& env, std::string id);
base::Awaitable<std::expected<void, std::string>> install_release(ReleaseEnvironment& env, std::string id);
void discard_release(ReleaseChannelState& offers, std::string_view id);

}  // namespace zorvi::releases
