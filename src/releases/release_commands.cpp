#include "releases/availability.h"
#include "releases/release_channel_state.h"
#include "platform/arguments.h"
#include "releases/module.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

// The state is read before the id.
void release_channel_discard(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state,
                 platform::borrow_state<releases::ReleaseChannelState>(app, "release_channel_discard", "state"));
  ZORVI_TRY_READ(request, id, platform::read_argument<std::string>(request, "release_channel_discard", "id"));
  releases::discard_pending_release(*state, id);
  request.reply.resolve(nullptr);
}

ZORVI_ASYNC_COMMAND(release_channel_check) {
  request.reply.reject(releases::kNotAvailable);
  co_return;
}
ZORVI_ASYNC_COMMAND(release_channel_download) {
  request.reply.reject(releases::kNotAvailable);
  co_return;
}
ZORVI_ASYNC_COMMAND(release_channel_install) {
  request.reply.reject(releases::kNotAvailable);
  co_return;
}

}  // namespace zorvi::commands
