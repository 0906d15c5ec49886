/*
 * Puts locking and threading around the plain grant operations. Reads take the grant lock shared;
 * changes take it exclusively and hold it while the operation runs through `run_blocking`, so the
 * list in memory and its file change together. Picking and revoking each work in two stages, and
 * the second stage checks the list again because it may have changed in between.
 */
#include "files/grant_commands.h"

#include <chrono>

#include "base/co.h"
#include "base/oneshot.h"
#include "files/grant_operations.h"

namespace zorvi::files {

base::Awaitable<GrantCommandResult> list_grants(std::shared_ptr<FileAccessState> state) {
  std::vector<FileGrant> grants;
  {
    auto hold = co_await state->grants()->lock.async_lock_shared();
    // Copied so that the replies are built without holding the lock.
    grants = state->grants()->store.grants;
  }
  platform::OrderedJson out = platform::OrderedJson::array();
  for (const auto& grant : grants) {
    auto reply = grant_reply(grant);
    // One grant that cannot be put as text fails the whole list; no partial list is returned.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    out.push_back(std::move(*reply));
  }
  co_return out;
}

base::Awaitable<GrantCommandResult> pick_grant(std::shared_ptr<FileAccessState> state, platform::DialogService* dialogs) {
  using Answer = std::optional<std::filesystem::path>;
  auto [sender, receiver] = base::make_oneshot<Answer>();
  if (dialogs) {
    // A callback dropped uncalled drops the sender, which closes the channel.
    auto shared = std::make_shared<base::OneShotSender<Answer>>(std::move(sender));
    dialogs->pick_folder(std::string(kFolderPickerTitle), [shared](Answer picked) { shared->send(std::move(picked)); });
  } else {
    // Destroying the sender closes the channel, so a missing dialog service ends in the same
    // "closed" answer as a dropped callback.
    auto dropped = std::move(sender);
  }
  auto receive = receiver.async_receive();
  auto answer = co_await std::move(receive);
  // Two layers: no outer value means the channel closed, an error; no inner path means the user
  // dismissed the dialog, answered with null.
  if (!answer) co_return std::unexpected(std::string(kPickerClosed));
  if (!*answer) co_return platform::OrderedJson(nullptr);

  const auto& protected_folders = state->protected_folders();
  // The captured references stay valid because this coroutine is suspended, with its locals alive,
  // until the work is done.
  auto examine = base::run_blocking([&] { return examine_picked_folder(**answer, protected_folders); });
  auto folder = co_await std::move(examine);
  if (!folder) co_return std::unexpected(std::move(folder.error()));

  // The duplicate check runs under the write lock, so two picks of one folder give one grant.
  auto lock = co_await state->grants()->lock.async_lock();
  std::uint64_t now = milliseconds_since_epoch(std::chrono::system_clock::now());
  auto add = base::run_blocking(
      [&] { return add_grant(state->grants()->store, *folder, state->grant_store_path(), protected_folders, now); });
  auto grant = co_await std::move(add);
  // The reply needs only the returned copy, so the lock is let go first.
  lock.unlock();
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return grant_reply(*grant);
}

base::Awaitable<GrantCommandResult> set_grant_write_flag(std::shared_ptr<FileAccessState> state, std::string grant_id,
                                                         bool write) {
  auto lock = co_await state->grants()->lock.async_lock();
  auto change =
      base::run_blocking([&] { return set_grant_write(state->grants()->store, grant_id, write, state->grant_store_path()); });
  auto grant = co_await std::move(change);
  lock.unlock();
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  co_return grant_reply(*grant);
}

base::Awaitable<std::expected<bool, std::string>> revoke_grant(std::shared_ptr<FileAccessState> state,
                                                               std::string grant_id) {
  bool present;
  {
    // Looked up first so that an unknown ID answers false without stopping any watch.
    auto hold = co_await state->grants()->lock.async_lock_shared();
    present = has_grant(state->grants()->store, grant_id);
  }
  if (!present) co_return false;
  // Every watch stops, whatever grant it runs in, before the list is taken for writing; they
  // stay stopped whatever happens next.
  cancel_all_file_watches(*state);
  auto lock = co_await state->grants()->lock.async_lock();
  // The grant may have been revoked by another call since the lookup; then this answers false as
  // well.
  auto remove = base::run_blocking([&] { return remove_grant(state->grants()->store, grant_id, state->grant_store_path()); });
  co_return co_await std::move(remove);
}

}  // namespace zorvi::files
