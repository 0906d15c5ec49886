// GCC 12 reports the coroutine frames of this file as freed by a mismatched operator delete; they
// are allocated and freed by the same asio frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "files/file_dispatcher.h"

#include <fcntl.h>

#include <array>

#include "base/co.h"
#include "files/directory_listing.h"
#include "files/file_command_input.h"
#include "files/file_read.h"
#include "files/file_move.h"
#include "files/file_search.h"
#include "files/file_write.h"
#include "files/folder_watch.h"
#include "files/restorable_trash.h"
#include "files/transfer_file.h"
#include "files/transfer_upload.h"

namespace zorvi::files {

namespace {

FileJson envelope(FileResult<FileJson> outcome) {
  if (outcome) return success_envelope(std::move(*outcome));
  return error_envelope(outcome.error());
}

// Cancels the worker's token when the command's task goes away before the worker ends.
struct CancelOnDrop {
  std::shared_ptr<CancelFlag> flag;
  ~CancelOnDrop() { flag->store(true, std::memory_order_relaxed); }
};

// Runs a walk of the grant list on the blocking pool; the worker owns the shared hold until it
// ends, so a revoke waits for it even if this task is dropped meanwhile.
template <class Input, class Walk>
base::Awaitable<FileResult<FileJson>> run_worker(std::shared_ptr<FileAccessState> state, Input input, Walk walk) {
  auto hold = co_await state->grants()->lock.async_lock_shared();
  auto flag = std::make_shared<CancelFlag>(false);
  CancelOnDrop guard{flag};
  auto job = base::run_blocking([state, hold = std::make_shared<base::AsyncRwLock::ReadGuard>(std::move(hold)), flag,
                                 input = std::move(input), walk]() mutable {
    auto result = walk(state->grants()->store.grants, input, flag.get(), state->protected_folders());
    hold->unlock();
    return result;
  });
  try {
    co_return co_await std::move(job);
  } catch (...) {
    co_return file_error(code::kFileIoError, message::kWorkerStopped);
  }
}

// Runs one operation on the blocking pool while this task holds the grant list's read lock.
template <class F>
base::Awaitable<FileResult<FileJson>> run_locked_op(F op) {
  auto job = base::run_blocking(std::move(op));
  co_return co_await std::move(job);
}

}  // namespace

base::Awaitable<FileCommandOutcome> execute_file_command(std::shared_ptr<FileAccessState> state, std::string name,
                                                         platform::Json payload) {
  if (name == "files_watch_cancel") {
    auto id = parse_watch_cancel_id(payload);
    if (!id) co_return error_envelope(id.error());
    co_return envelope(state->watches().cancel(*id));
  }
  // Tried, never awaited: a seventeenth command is refused at once rather than queued.
  auto permit = state->command_permits().try_acquire();
  if (!permit) co_return error_envelope(FileCommandError(code::kTooManyCommands, message::kTooManyCommands));

  if (name == "files_list") {
    auto input = parse_command_input<ListInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_worker(state, std::move(*input), &list_directory_page);
    co_return envelope(co_await std::move(work));
  }
  if (name == "files_search") {
    auto input = parse_command_input<SearchInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_worker(state, std::move(*input), &search_files);
    co_return envelope(co_await std::move(work));
  }

  if (name == "files_watch_start") {
    auto input = parse_command_input<WatchInput>(payload);
    if (!input) co_return error_envelope(input.error());
    std::string directory;
    UniqueFd folder;
    {
      // The grant list is held only while the path is checked; the watch runs without it, on the
      // folder opened below the grant's root at the check.
      auto hold = co_await state->grants()->lock.async_lock_shared();
      auto authorized = authorize_path(state->grants()->store.grants, input->path, Access::Read, ResolveMode::Full,
                                       state->protected_folders());
      if (!authorized) co_return error_envelope(authorized.error());
      if (auto opened = authorized->open(O_PATH | O_DIRECTORY)) folder = std::move(*opened);
      directory = std::move(authorized->path);
    }
    auto watch = run_file_watch(state, std::move(directory), std::move(folder), std::move(*input));
    co_return envelope(co_await std::move(watch));
  }
  if (name == "files_transfer_upload") {
    // The payload is read under the hold, as for every operation that holds the grant list.
    auto hold = co_await state->grants()->lock.async_lock_shared();
    auto input = parse_command_input<UploadInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = upload_transfer_file(state, std::move(hold), std::move(*input), default_upload_settings());
    co_return envelope(co_await std::move(work));
  }

  auto lock = co_await state->grants()->lock.async_lock_shared();
  const auto& grants = state->grants()->store.grants;
  const auto& protected_folders = state->protected_folders();
  if (name == "files_stat") {
    auto input = parse_command_input<PathInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_locked_op([&] { return stat_file(grants, *input, protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  if (name == "files_read") {
    auto input = parse_command_input<ReadInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_locked_op([&] { return read_file_window(grants, *input, protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  if (name == "files_transfer_prepare") {
    auto input = parse_command_input<PathInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_locked_op([&] { return prepare_transfer_file(grants, *input, protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  if (name == "files_roots") co_return success_envelope(list_roots(grants));
  if (name == "files_write") {
    auto input = parse_command_input<WriteInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_locked_op([&] { return files_write(grants, std::move(*input), protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  if (name == "files_mkdir") {
    auto input = parse_command_input<MkdirInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_locked_op([&] { return files_mkdir(grants, std::move(*input), protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  TrashContext trash{state->trash_dir(), &system_rename_steps(), &state->clock()};
  if (name == "files_delete") {
    auto input = parse_command_input<DeleteInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_locked_op([&] { return files_delete(trash, grants, std::move(*input), protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  if (name == "files_undo") {
    auto input = parse_command_input<UndoInput>(payload);
    auto work = run_locked_op([&] { return run_undo_command(trash, grants, std::move(input), protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  if (name == "files_move") {
    auto input = parse_command_input<MoveInput>(payload);
    if (!input) co_return error_envelope(input.error());
    auto work = run_locked_op([&] { return files_move(trash, grants, std::move(*input), protected_folders); });
    co_return envelope(co_await std::move(work));
  }
  co_return error_envelope(FileCommandError(code::kUnsupportedCommand, message::kUnsupportedCommand));
}

}  // namespace zorvi::files
