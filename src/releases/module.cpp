#include "releases/module.h"

#include <memory>

#include "releases/release_channel_state.h"

namespace zorvi::releases {

std::expected<void, std::string> install_states(platform::App& app) {
  (void)app.state().manage(std::make_shared<ReleaseChannelState>());
  return {};
}

}  // namespace zorvi::releases
