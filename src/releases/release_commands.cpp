/*
 * Turns front-end requests into calls of the release operations and their results into replies.
 * Each asynchronous command reads its arguments, borrows the offer and account states, builds a
 * ReleaseEnvironment over them, awaits one operation, and then rejects with its error text or
 * resolves. Discarding is synchronous and needs the offer state alone. Download progress does not
 * travel in the reply but goes out as events through the environment.
 */
#include "accounts/accounts_state.h"
#include "platform/arguments.h"
#include "platform/events.h"
#include "releases/module.h"
#include "releases/release_channel_state.h"
#include "releases/release_operations.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {

// Shared ownership keeps both states alive while a command is suspended in a co_await; the
// environment built from them holds plain references.
struct Borrowed {
  std::shared_ptr<releases::ReleaseChannelState> offers;
  std::shared_ptr<accounts::AccountsState> accounts;
};

// The offer state is borrowed first, so its error is the one returned when neither state can be
// had.
std::expected<Borrowed, std::string> borrow_release_states(App& app, const CommandRequest& request) {
  auto offers = platform::borrow_state<releases::ReleaseChannelState>(app, request, "state");
  if (!offers) return std::unexpected(offers.error());
  auto accounts = platform::borrow_state<accounts::AccountsState>(app, request, "accounts");
  if (!accounts) return std::unexpected(accounts.error());
  return Borrowed{*offers, *accounts};
}

// The result refers into `states` and must not outlive it. The two callbacks hold their own copy
// of the app handle, so they do not depend on the `app` reference.
releases::ReleaseEnvironment environment(App& app, const Borrowed& states) {
  auto handle = app.handle();
  return releases::ReleaseEnvironment{
      *states.offers, states.offers->settings(), *states.accounts,
      [handle](const platform::OrderedJson& payload) {
        // A window that cannot take the event does not stop the download.
        (void)platform::emit_event(*handle, releases::kProgressEvent, payload);
      },
      [handle](int code) { handle->exit(code); }};
}

}  // namespace

// The state is read before the id.
void release_channel_discard(App& app, CommandRequest& request) {
  ZORVI_TRY_READ(request, state,
                 platform::borrow_state<releases::ReleaseChannelState>(app, request, "state"));
  ZORVI_TRY_READ(request, id, platform::read_argument<std::string>(request, "id"));
  releases::discard_release(*state, id);
  request.reply.resolve(nullptr);
}

ZORVI_ASYNC_COMMAND(release_channel_check) {
  // The arguments are read before the states are borrowed, so a bad argument is met first, the
  // reverse of the order in release_channel_discard.
  ZORVI_CO_TRY_READ(request, channel, platform::read_argument<releases::Channel>(request, "channel"));
  ZORVI_CO_TRY_READ(request, running_channel,
                    platform::read_argument<releases::Channel>(request, "runningChannel"));
  ZORVI_CO_TRY_READ(request, running_release_id,
                    platform::read_argument<std::string>(request, "runningReleaseId"));
  ZORVI_CO_TRY_READ(request, expected_uid, platform::read_optional_argument<std::string>(request, "expectedUid"));
  ZORVI_CO_TRY_READ(request, dev, platform::read_argument<bool>(request, "dev"));
  ZORVI_CO_TRY_READ(request, states, borrow_release_states(app, request));
  auto env = environment(app, states);
  releases::ReleaseCheckArgs args;
  args.channel = channel;
  args.running_channel = running_channel;
  args.running_release_id = std::move(running_release_id);
  args.expected_uid = std::move(expected_uid);
  args.dev = dev;
  // The operation keeps a reference to env, so env and states have to stay in this coroutine's
  // frame until the await below is over.
  auto check = releases::check_release_channel(env, std::move(args));
  auto result = co_await std::move(check);
  if (!result) {
    request.reply.reject(result.error());
  } else {
    // "no-release" and "up-to-date" come through here as ordinary results; a rejection is for a
    // check that failed.
    request.reply.resolve(std::move(*result));
  }
}

ZORVI_ASYNC_COMMAND(release_channel_download) {
  ZORVI_CO_TRY_READ(request, id, platform::read_argument<std::string>(request, "id"));
  ZORVI_CO_TRY_READ(request, states, borrow_release_states(app, request));
  auto env = environment(app, states);
  // The package bytes stay with the offer state and are not sent to the caller, whose reply is
  // null on success.
  auto download = releases::download_release(env, std::move(id));
  auto result = co_await std::move(download);
  if (!result) {
    request.reply.reject(result.error());
  } else {
    request.reply.resolve(nullptr);
  }
}

ZORVI_ASYNC_COMMAND(release_channel_install) {
  ZORVI_CO_TRY_READ(request, id, platform::read_argument<std::string>(request, "id"));
  ZORVI_CO_TRY_READ(request, states, borrow_release_states(app, request));
  auto env = environment(app, states);
  // On success the operation calls the exit callback before it completes, so the resolve below is
  // reached only if that call returns.
  auto install = releases::install_release(env, std::move(id));
  auto result = co_await std::move(install);
  if (!result) {
    request.reply.reject(result.error());
  } else {
    request.reply.resolve(nullptr);
  }
}

}  // namespace zorvi::commands
