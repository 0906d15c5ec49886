// The seven spill commands. No spill session is ever opened on this platform, so every call ends
// in one of the fixed refusals; which one is decided by the checks, in their order.
#include <functional>
#include <memory>

#include "base/co.h"
#include "frontdata/inactive_store.h"
#include "frontdata/module.h"
#include "frontdata/spill_checks.h"
#include "platform/arguments.h"

namespace zorvi::frontdata {
namespace {

bool refuse_other_windows(platform::CommandRequest& request) {
  auto ok = require_main_window(request.caller.window_label);
  if (!ok) request.reply.reject(ok.error());
  return !ok;
}

// From the generation read on: the store step runs on the blocking pool and gives the answer.
base::Awaitable<void> refuse_after_store_step(platform::CommandRequest& request, std::shared_ptr<InactiveStore> store,
                                              std::function<std::string_view()> answer) {
  const std::uint64_t observed = store->current_generation();
  auto step = base::run_blocking(
      [store = std::move(store), observed, answer = std::move(answer)] { return spill_store_step(*store, observed, answer); });
  std::string sentence = co_await std::move(step);
  request.reply.reject(sentence);
}

std::string_view session_ended() { return kSpillSessionEnded; }

}  // namespace
}  // namespace zorvi::frontdata

namespace zorvi::commands {

using frontdata::InactiveStore;
using platform::borrow_state;
using platform::read_argument;

ZORVI_ASYNC_COMMAND(memory_spill_open) {
  ZORVI_CO_TRY_READ(request, store, borrow_state<InactiveStore>(app, request, "store"));
  if (frontdata::refuse_other_windows(request)) co_return;
  auto refusal = frontdata::refuse_after_store_step(request, std::move(store),
                                              [] { return frontdata::kSpillOwnershipUnsupported; });
  co_await std::move(refusal);
}

ZORVI_ASYNC_COMMAND(memory_spill_begin) {
  ZORVI_CO_TRY_READ(request, session, read_argument<std::string>(request, "session"));
  ZORVI_CO_TRY_READ(request, bytes, read_argument<std::uint64_t>(request, "bytes"));
  ZORVI_CO_TRY_READ(request, store, borrow_state<InactiveStore>(app, request, "store"));
  if (frontdata::refuse_other_windows(request)) co_return;
  auto refusal = frontdata::refuse_after_store_step(request, std::move(store), [bytes] { return frontdata::begin_answer(bytes); });
  co_await std::move(refusal);
}

ZORVI_ASYNC_COMMAND(memory_spill_append) {
  ZORVI_CO_TRY_READ(request, store, borrow_state<InactiveStore>(app, request, "store"));
  if (frontdata::refuse_other_windows(request)) co_return;
  ZORVI_CO_TRY_READ(request, chunk, frontdata::check_append_request(request));
  auto refusal = frontdata::refuse_after_store_step(request, std::move(store), &frontdata::session_ended);
  co_await std::move(refusal);
}

ZORVI_ASYNC_COMMAND(memory_spill_read) {
  ZORVI_CO_TRY_READ(request, session, read_argument<std::string>(request, "session"));
  ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_CO_TRY_READ(request, offset, read_argument<std::uint64_t>(request, "offset"));
  ZORVI_CO_TRY_READ(request, length, read_argument<std::uint64_t>(request, "length"));
  ZORVI_CO_TRY_READ(request, store, borrow_state<InactiveStore>(app, request, "store"));
  if (frontdata::refuse_other_windows(request)) co_return;
  auto refusal = frontdata::refuse_after_store_step(request, std::move(store), &frontdata::session_ended);
  co_await std::move(refusal);
}

ZORVI_ASYNC_COMMAND(memory_spill_finish) {
  ZORVI_CO_TRY_READ(request, session, read_argument<std::string>(request, "session"));
  ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_CO_TRY_READ(request, store, borrow_state<InactiveStore>(app, request, "store"));
  if (frontdata::refuse_other_windows(request)) co_return;
  auto refusal = frontdata::refuse_after_store_step(request, std::move(store), &frontdata::session_ended);
  co_await std::move(refusal);
}

ZORVI_ASYNC_COMMAND(memory_spill_remove) {
  ZORVI_CO_TRY_READ(request, session, read_argument<std::string>(request, "session"));
  ZORVI_CO_TRY_READ(request, id, read_argument<std::string>(request, "id"));
  ZORVI_CO_TRY_READ(request, store, borrow_state<InactiveStore>(app, request, "store"));
  if (frontdata::refuse_other_windows(request)) co_return;
  auto refusal = frontdata::refuse_after_store_step(request, std::move(store), &frontdata::session_ended);
  co_await std::move(refusal);
}

ZORVI_ASYNC_COMMAND(memory_spill_clear) {
  ZORVI_CO_TRY_READ(request, session, read_argument<std::string>(request, "session"));
  ZORVI_CO_TRY_READ(request, store, borrow_state<InactiveStore>(app, request, "store"));
  if (frontdata::refuse_other_windows(request)) co_return;
  auto refusal = frontdata::refuse_after_store_step(request, std::move(store), &frontdata::session_ended);
  co_await std::move(refusal);
}

}  // namespace zorvi::commands
