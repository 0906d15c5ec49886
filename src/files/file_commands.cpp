#include <chrono>
#include <memory>

#include "base/co.h"
#include "base/oneshot.h"
#include "files/availability.h"
#include "files/file_access_state.h"
#include "files/file_dispatcher.h"
#include "files/grant_operations.h"
#include "files/module.h"
#include "platform/arguments.h"

namespace zorvi::commands {

using platform::App;
using platform::CommandRequest;

namespace {

void not_available(CommandRequest& request) { request.reply.reject(files::kNotAvailable); }

// The whole `payload` member, whatever it holds; it must be present.
std::expected<platform::Json, std::string> payload_argument(const CommandRequest& request, std::string_view command) {
  auto value = platform::detail::argument_value(request, command, "payload");
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value == nullptr)
    return std::unexpected(platform::detail::invalid_args("payload", command,
                                                          base::fmt(platform::kMissingKey, command, "payload")));
  return **value;
}

void answer_grant(CommandRequest& request, const files::FileGrant& grant) {
  auto reply = files::grant_reply(grant);
  if (reply) request.reply.resolve(std::move(*reply));
  else request.reply.reject(reply.error());
}

}  // namespace

ZORVI_ASYNC_COMMAND(app_files_execute) {
  constexpr std::string_view kName = "app_files_execute";
  ZORVI_CO_TRY_READ(request, name, platform::read_argument<std::string>(request, kName, "command"));
  ZORVI_CO_TRY_READ(request, payload, payload_argument(request, kName));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, kName, "state"));
  auto work = files::execute_file_command(std::move(state), std::move(name), std::move(payload));
  auto outcome = co_await std::move(work);
  if (outcome) request.reply.resolve(files::to_reply_json(*outcome));
  else request.reply.reject(outcome.error());
}

ZORVI_ASYNC_COMMAND(app_file_grants_list) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, "app_file_grants_list", "state"));
  std::vector<files::FileGrant> grants;
  {
    auto hold = co_await state->grants()->lock.async_lock_shared();
    grants = state->grants()->store.grants;
  }
  platform::Json out = platform::Json::array();
  for (const auto& grant : grants) {
    auto reply = files::grant_reply(grant);
    if (!reply) {
      request.reply.reject(reply.error());
      co_return;
    }
    out.push_back(std::move(*reply));
  }
  request.reply.resolve(std::move(out));
}

ZORVI_ASYNC_COMMAND(app_file_grant_pick) {
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, "app_file_grant_pick", "state"));
  using Answer = std::optional<std::filesystem::path>;
  auto [sender, receiver] = base::make_oneshot<Answer>();
  // The dialog answers on the main thread; this task waits without holding a thread or a lock.
  if (auto* dialogs = app.services().dialogs) {
    auto shared = std::make_shared<base::OneShotSender<Answer>>(std::move(sender));
    dialogs->pick_folder(std::string(files::kFolderPickerTitle), [shared](Answer picked) { shared->send(std::move(picked)); });
  } else {
    auto dropped = std::move(sender);
  }
  auto receive = receiver.async_receive();
  auto answer = co_await std::move(receive);
  if (!answer) {
    request.reply.reject(files::kPickerClosed);
    co_return;
  }
  if (!*answer) {
    request.reply.resolve(nullptr);
    co_return;
  }
  const auto& protected_folders = state->protected_folders();
  auto examine = base::run_blocking([&] { return files::examine_picked_folder(**answer, protected_folders); });
  auto folder = co_await std::move(examine);
  if (!folder) {
    request.reply.reject(folder.error());
    co_return;
  }
  auto lock = co_await state->grants()->lock.async_lock();
  std::uint64_t now = files::milliseconds_since_epoch(std::chrono::system_clock::now());
  auto add = base::run_blocking([&] {
    return files::add_grant(state->grants()->store, *folder, state->grant_store_path(), protected_folders, now);
  });
  auto grant = co_await std::move(add);
  lock.unlock();
  if (!grant) request.reply.reject(grant.error());
  else answer_grant(request, *grant);
}

ZORVI_ASYNC_COMMAND(app_file_grant_set_write) {
  constexpr std::string_view kName = "app_file_grant_set_write";
  ZORVI_CO_TRY_READ(request, grant_id, platform::read_argument<std::string>(request, kName, "grantId"));
  ZORVI_CO_TRY_READ(request, write, platform::read_argument<bool>(request, kName, "write"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, kName, "state"));
  auto lock = co_await state->grants()->lock.async_lock();
  auto change = base::run_blocking(
      [&] { return files::set_grant_write(state->grants()->store, grant_id, write, state->grant_store_path()); });
  auto grant = co_await std::move(change);
  lock.unlock();
  if (!grant) request.reply.reject(grant.error());
  else answer_grant(request, *grant);
}

ZORVI_ASYNC_COMMAND(app_file_grant_revoke) {
  constexpr std::string_view kName = "app_file_grant_revoke";
  ZORVI_CO_TRY_READ(request, grant_id, platform::read_argument<std::string>(request, kName, "grantId"));
  ZORVI_CO_TRY_READ(request, state, platform::borrow_state<files::FileAccessState>(app, kName, "state"));
  bool present;
  {
    auto hold = co_await state->grants()->lock.async_lock_shared();
    present = files::has_grant(state->grants()->store, grant_id);
  }
  if (!present) {
    request.reply.resolve(false);
    co_return;
  }
  // Every watch stops, whatever grant it runs in, before the list is taken for writing.
  files::cancel_all_file_watches(*state);
  auto lock = co_await state->grants()->lock.async_lock();
  auto remove = base::run_blocking(
      [&] { return files::remove_grant(state->grants()->store, grant_id, state->grant_store_path()); });
  auto removed = co_await std::move(remove);
  lock.unlock();
  if (!removed) request.reply.reject(removed.error());
  else request.reply.resolve(*removed);
}

ZORVI_ASYNC_COMMAND(begin_file_export) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(append_file_export_chunk) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(finish_file_export) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(cancel_file_export) {
  not_available(request);
  co_return;
}
ZORVI_ASYNC_COMMAND(save_file) {
  not_available(request);
  co_return;
}

}  // namespace zorvi::commands
