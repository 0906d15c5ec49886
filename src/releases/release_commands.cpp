#include "releases/availability.h"
#include "releases/release_channel_state.h"
#include "shell/arguments.h"
#include "shell/command_handlers.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

// The state is read before the id.
void release_channel_discard(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state,
                 shell::borrow_state<releases::ReleaseChannelState>(app, "release_channel_discard", "state"));
  ZORVI_TRY_READ(request, id, shell::read_argument<std::string>(request, "release_channel_discard", "id"));
  releases::discard_pending_release(*state, id);
  request.reply.resolve(nullptr);
}

void release_channel_check(App&, CommandRequest& request) { request.reply.reject(releases::kNotAvailable); }
void release_channel_download(App&, CommandRequest& request) { request.reply.reject(releases::kNotAvailable); }
void release_channel_install(App&, CommandRequest& request) { request.reply.reject(releases::kNotAvailable); }

}  // namespace zorvi::commands
