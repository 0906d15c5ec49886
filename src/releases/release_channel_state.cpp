#include "releases/release_channel_state.h"

namespace zorvi::releases {

void discard_pending_release(ReleaseChannelState& state, std::string_view id) {
  std::lock_guard guard(state.lock());
  if (auto it = state.offers().find(id); it != state.offers().end()) state.offers().erase(it);
}

}  // namespace zorvi::releases
