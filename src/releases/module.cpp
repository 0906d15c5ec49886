/*
 * Builds the release settings from the built-in update key and the running version, then hands
 * them to the application's managed state.
 */
#include "releases/module.h"

#include <memory>

#include "context/app_context.h"
#include "releases/release_channel_state.h"
#include "releases/release_operations.h"

namespace zorvi::releases {

std::expected<void, std::string> install_states(platform::App& app) {
  ReleaseSettings settings;
  settings.updater.pubkey = std::string(context::updater_pubkey());
  // A version given in the configuration wins; the built-in text is the fallback.
  settings.updater.running_version = app.context().config.version.value_or(std::string(context::kVersionText));
  (void)app.state().manage(std::make_shared<ReleaseChannelState>(std::move(settings)));
  return {};
}

}  // namespace zorvi::releases
