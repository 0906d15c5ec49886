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

// What an operation runs with. Those run under the grant list's read lock get the grants and
// the protected folders it covers; the others take what they need from the state.
struct OperationCall {
  const std::shared_ptr<FileAccessState>& state;
  const platform::OrderedJson& payload;
  const std::vector<FileGrant>* grants = nullptr;
  const ProtectedFolders* protected_folders = nullptr;

  TrashContext trash() const { return {state->trash_dir(), &system_rename_steps(), &state->clock()}; }
};

using Operation = base::Awaitable<FileCommandOutcome> (*)(OperationCall call);

// What an operation holds while it runs: nothing (a cancel must get through when every permit is
// taken), one of the permits, or a permit and the grant list's read lock.
enum class Hold { Nothing, Permit, PermitAndGrants };

struct OperationEntry {
  std::string_view name;
  Hold hold;
  Operation run;
};

template <class Input, auto Walk>
base::Awaitable<FileCommandOutcome> walk_grants(OperationCall call) {
  auto input = parse_command_input<Input>(call.payload);
  if (!input) co_return error_envelope(input.error());
  auto work = run_worker(call.state, std::move(*input), Walk);
  co_return envelope(co_await std::move(work));
}

template <class Input, auto Op>
base::Awaitable<FileCommandOutcome> under_grants(OperationCall call) {
  auto input = parse_command_input<Input>(call.payload);
  if (!input) co_return error_envelope(input.error());
  auto work = run_locked_op([&] { return Op(*call.grants, std::move(*input), *call.protected_folders); });
  co_return envelope(co_await std::move(work));
}

template <class Input, auto Op>
base::Awaitable<FileCommandOutcome> under_grants_with_trash(OperationCall call) {
  auto input = parse_command_input<Input>(call.payload);
  if (!input) co_return error_envelope(input.error());
  TrashContext trash = call.trash();
  auto work = run_locked_op([&] { return Op(trash, *call.grants, std::move(*input), *call.protected_folders); });
  co_return envelope(co_await std::move(work));
}

base::Awaitable<FileCommandOutcome> watch_cancel(OperationCall call) {
  auto id = parse_watch_cancel_id(call.payload);
  if (!id) co_return error_envelope(id.error());
  co_return envelope(call.state->watches().cancel(*id));
}

base::Awaitable<FileCommandOutcome> watch_start(OperationCall call) {
  auto input = parse_command_input<WatchInput>(call.payload);
  if (!input) co_return error_envelope(input.error());
  const auto& state = call.state;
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

base::Awaitable<FileCommandOutcome> transfer_upload(OperationCall call) {
  // The payload is read under the hold, as for every operation that holds the grant list.
  auto hold = co_await call.state->grants()->lock.async_lock_shared();
  auto input = parse_command_input<UploadInput>(call.payload);
  if (!input) co_return error_envelope(input.error());
  auto work = upload_transfer_file(call.state, std::move(hold), std::move(*input), default_upload_settings());
  co_return envelope(co_await std::move(work));
}

base::Awaitable<FileCommandOutcome> roots(OperationCall call) { co_return success_envelope(list_roots(*call.grants)); }

// An undo without a readable payload still runs: the operation answers for it.
base::Awaitable<FileCommandOutcome> undo(OperationCall call) {
  auto input = parse_command_input<UndoInput>(call.payload);
  TrashContext trash = call.trash();
  auto work = run_locked_op([&] { return run_undo_command(trash, *call.grants, std::move(input), *call.protected_folders); });
  co_return envelope(co_await std::move(work));
}

constexpr std::array kOperations{
    OperationEntry{"files_watch_cancel", Hold::Nothing, &watch_cancel},
    OperationEntry{"files_list", Hold::Permit, &walk_grants<ListInput, &list_directory_page>},
    OperationEntry{"files_search", Hold::Permit, &walk_grants<SearchInput, &search_files>},
    OperationEntry{"files_watch_start", Hold::Permit, &watch_start},
    OperationEntry{"files_transfer_upload", Hold::Permit, &transfer_upload},
    OperationEntry{"files_stat", Hold::PermitAndGrants, &under_grants<PathInput, &stat_file>},
    OperationEntry{"files_read", Hold::PermitAndGrants, &under_grants<ReadInput, &read_file_window>},
    OperationEntry{"files_transfer_prepare", Hold::PermitAndGrants, &under_grants<PathInput, &prepare_transfer_file>},
    OperationEntry{"files_roots", Hold::PermitAndGrants, &roots},
    OperationEntry{"files_write", Hold::PermitAndGrants, &under_grants<WriteInput, &files_write>},
    OperationEntry{"files_mkdir", Hold::PermitAndGrants, &under_grants<MkdirInput, &files_mkdir>},
    OperationEntry{"files_delete", Hold::PermitAndGrants, &under_grants_with_trash<DeleteInput, &files_delete>},
    OperationEntry{"files_undo", Hold::PermitAndGrants, &undo},
    OperationEntry{"files_move", Hold::PermitAndGrants, &under_grants_with_trash<MoveInput, &files_move>},
};

constexpr bool operation_names_distinct() {
  for (std::size_t i = 0; i < kOperations.size(); ++i)
    for (std::size_t j = i + 1; j < kOperations.size(); ++j)
      if (kOperations[i].name == kOperations[j].name) return false;
  return true;
}
static_assert(operation_names_distinct());

const OperationEntry* find_operation(std::string_view name) {
  for (const auto& entry : kOperations)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace

base::Awaitable<FileCommandOutcome> execute_file_command(std::shared_ptr<FileAccessState> state, std::string name,
                                                         platform::OrderedJson payload) {
  const OperationEntry* operation = find_operation(name);
  if (operation && operation->hold == Hold::Nothing) co_return co_await operation->run({state, payload});
  // Tried, never awaited: a seventeenth command is refused at once rather than queued.
  auto permit = state->command_permits().try_acquire();
  if (!permit) co_return error_envelope(FileCommandError(code::kTooManyCommands, message::kTooManyCommands));
  if (operation && operation->hold == Hold::Permit) co_return co_await operation->run({state, payload});

  // A name no operation has is refused once the grant list could be read, as the operations are.
  auto lock = co_await state->grants()->lock.async_lock_shared();
  if (!operation) co_return error_envelope(FileCommandError(code::kUnsupportedCommand, message::kUnsupportedCommand));
  co_return co_await operation->run({state, payload, &state->grants()->store.grants, &state->protected_folders()});
}

}  // namespace zorvi::files
