/*
 * Runs a folder watch as one coroutine that ends with a single answer or error. The native
 * watcher's handler forwards messages into a queue, and the coroutine drains it, sleeping on the
 * queue's wake-up until a message, a cancellation or a time limit. The first relevant change opens
 * a short batch, and that batch becomes the answer. Whenever changes may have been lost, an
 * overflow flag or the batch's rescan mark leads to a fresh scan instead. The watcher starts
 * before the first scan, an order that must stay.
 */
#include "files/folder_watch.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <set>
#include <utility>

#include "base/co.h"
#include "base/utf8.h"
#include "files/name_pattern.h"
#include "files/uuid_text.h"
#include "files/watch_queue.h"
#include "files/watch_scan.h"

namespace zorvi::files {

namespace {

namespace asio = boost::asio;

// Guards the hook below, which watches may call while another thread replaces it.
std::mutex g_taken_hook_mutex;
std::function<void()> g_taken_hook;

// Called under the lock, so a hook that is being unset is not running any more.
void message_taken() {
  // The lock is held during the call, so a hook must not set or unset the hook itself: the mutex
  // is not recursive and it would deadlock.
  std::lock_guard lock(g_taken_hook_mutex);
  if (g_taken_hook) g_taken_hook();
}

// Returns when `wake` is notified or `clock` reaches `until`, whichever is first.
base::Awaitable<void> wait_for_wake(base::Notify& wake, base::Clock& clock, base::SteadyTime until) {
  auto now = clock.steady_now();
  // A time already reached returns without suspending. Callers loop and check the clock
  // themselves, so they need not be told which side won.
  if (now >= until) co_return;
  auto executor = co_await asio::this_coro::executor;
  auto race = asio::experimental::make_parallel_group(asio::co_spawn(executor, wake.async_wait(), asio::deferred),
                                                      asio::co_spawn(executor, base::sleep_until(until, clock),
                                                                     asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // `order` lists the two waits as they finished: `order[0] == 0` means the wake came first. The
  // group cancels the loser, so an error on that side is expected and is ignored.
  auto [order, wake_error, sleep_error] = co_await std::move(race);
  // The winner failed only when this task itself is being cancelled.
  auto& winner_error = order[0] == 0 ? wake_error : sleep_error;
  if (winner_error) std::rethrow_exception(winner_error);
}

// The final component of a path, as text; "" when it has none.
std::string final_component_text(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/srv/a.txt/" has lost its last slash by now and gives "a.txt". A lone "/" is kept by the loop
  // above and gives "".
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base::utf8_lossy(name);
}

// Without a pattern every path matches. With one, only the last component is tested, so a matching
// parent folder does not count, and a path without a name is refused.
bool name_matches(const NamePattern* pattern, std::string_view path) {
  if (!pattern) return true;
  auto name = final_component_text(path);
  return !name.empty() && pattern->matches(name);
}

std::unexpected<FileCommandError> cancelled() { return file_error(code::kWatchCancelled, message::kWatchCancelled); }

// Collects the changes of one window in order of arrival, once for each pair of kind and path.
// Five modifications of one file give one entry; a creation and a modification of it give two.
struct Batch {
  std::vector<WatchEvent> events;
  std::set<std::pair<std::string, std::string>> seen;
  bool rescan = false;

  void add(const platform::ChangeNotification& note, const NamePattern* pattern) {
    // The paths of such a notification are still recorded below; the mark only says that the list
    // may be incomplete.
    if (note.rescan) rescan = true;
    std::string kind(change_kind(note.category));
    for (const auto& path : note.paths) {
      if (!name_matches(pattern, path)) continue;
      // This test comes before the duplicate test, so with 128 entries held any further matching
      // path, even a repeat, asks for a rescan.
      if (events.size() >= kMaxWatchEvents) {
        rescan = true;
        continue;
      }
      if (!seen.emplace(kind, path).second) continue;
      events.push_back(WatchEvent{kind, path});
    }
  }
};

// Everything one watch holds, released in this order when it ends however it ends: its place
// in the registry (cancelling its token), the native watcher (and with it the queue's sender),
// then the queue.
struct WatchResources {
  // Shared with the sender in the watcher's handler; the cancel callback holds it only weakly.
  std::shared_ptr<WatchQueue> queue = std::make_shared<WatchQueue>();
  std::unique_ptr<platform::FileWatcher> watcher;
  WatchRegistration registration;
  ~WatchResources() {
    registration.release();
    watcher.reset();
    // Closed explicitly, because dropping this pointer does not end a queue that another owner
    // still shares.
    queue->close();
  }
};

}  // namespace

// What a watch answers when changes may have been lost: a match a fresh scan finds, or that.
static base::Awaitable<FileResult<FileJson>> answer_after_loss(FileAccessState& state, const WatchInput& input,
                                                               int folder, const std::string& directory,
                                                               const std::shared_ptr<NamePattern>& pattern,
                                                               const WatchToken& token,
                                                               std::optional<std::vector<WatchEvent>> events) {
  // Only a pattern gives the scan something to look for. Without one the answer is "overflow"
  // straight away, and the caller has to look at the folder again.
  if (pattern) {
    auto scan = scan_watch_directory(folder, directory, pattern, token, input.recursive);
    auto found = co_await std::move(scan);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Even with a match the rescan flag stays true, since other changes may have gone unseen.
    // Events gathered so far go along with it.
    if (*found) co_return build_watch_result(state, input, "existing", std::move(**found), std::move(events), true);
  }
  co_return build_watch_result(state, input, "overflow", std::nullopt, std::move(events), true);
}

std::string_view change_kind(platform::ChangeCategory category) {
  switch (category) {
    case platform::ChangeCategory::Access: return "accessed";
    case platform::ChangeCategory::Create: return "created";
    case platform::ChangeCategory::Modify: return "modified";
    case platform::ChangeCategory::Remove: return "removed";
    // Named instead of left to a default, so that a compiler can warn when a new category is not
    // handled.
    case platform::ChangeCategory::Any:
    case platform::ChangeCategory::Other: break;
  }
  return "other";
}

// The `path` and `events` keys are left out when not given, so a missing `events` differs from an
// empty list.
FileJson build_watch_result(FileAccessState& state, const WatchInput& input, std::string_view kind,
                            std::optional<std::string> path, std::optional<std::vector<WatchEvent>> events,
                            bool rescan_required) {
  FileJson out = FileJson::object();
  out["watchId"] = input.watch_id;
  out["threadId"] = input.thread_id;
  // `fetch_add` returns the old value, so a counter at 0 gives sequence 1. The counter belongs to
  // the state, so concurrent watches draw different numbers from it.
  out["sequence"] = state.watch_sequence().fetch_add(1) + 1;
  out["kind"] = std::string(kind);
  out["rescanRequired"] = rescan_required;
  // JSON needs UTF-8, so a name with other bytes is shown altered and may not open the same file.
  if (path) out["path"] = base::utf8_lossy(*path);
  if (events) {
    FileJson list = FileJson::array();
    for (auto& event : *events) {
      FileJson entry = FileJson::object();
      entry["kind"] = std::move(event.kind);
      entry["path"] = base::utf8_lossy(event.path);
      list.push_back(std::move(entry));
    }
    out["events"] = std::move(list);
  }
  return out;
}

// Blocks while a hook is running, so what the old hook refers to may be destroyed once this
// returns. An empty function unsets it.
void set_watch_message_taken_hook(std::function<void()> hook) {
  std::lock_guard lock(g_taken_hook_mutex);
  g_taken_hook = std::move(hook);
}

base::Awaitable<FileResult<FileJson>> run_file_watch(std::shared_ptr<FileAccessState> state, std::string directory,
                                                     UniqueFd folder, WatchInput input) {
  if (!parse_uuid(input.watch_id)) co_return file_error(code::kInvalidWatchId, message::kInvalidWatchId);
  // Both ends are allowed: 1 to 512 bytes of thread ID and 1 to 3600 seconds.
  if (input.thread_id.empty() || input.thread_id.size() > kMaxThreadIdBytes || input.timeout_seconds < 1 ||
      input.timeout_seconds > kMaxWatchSeconds)
    co_return file_error(code::kInvalidWatch, message::kInvalidWatch);
  struct stat st{};
  // Asks the opened descriptor, not the path, so the check concerns the very folder the scans
  // walk.
  if (!folder || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    co_return file_error(code::kNotADirectory, message::kWatchNotDirectory);
  std::shared_ptr<NamePattern> pattern;
  if (input.pattern) {
    auto compiled = compile_name_pattern(*input.pattern);
    if (!compiled) co_return std::unexpected(std::move(compiled.error()));
    pattern = std::make_shared<NamePattern>(std::move(*compiled));
  }

  // Declared before the first resource is taken, so each early return below releases whatever is
  // held by then.
  WatchResources held;
  auto* service = state->file_watch_service();
  if (!service) co_return file_error(code::kWatchUnavailable, message::kWatcherNotCreated);
  auto sender = std::make_shared<WatchSender>(held.queue);
  auto watcher = service->create([sender](platform::WatcherMessage message) {
    forward_watch_event(*sender, std::move(message));
  });
  sender.reset();  // the watcher's handler holds the only one
  if (!watcher) co_return file_error(code::kWatchUnavailable, message::kWatcherNotCreated);
  held.watcher = std::move(*watcher);
  // Started before the scan below, so no gap lies between looking and listening.
  if (!held.watcher->watch(directory, input.recursive))
    co_return file_error(code::kWatchUnavailable, message::kWatchNotStarted);

  WatchToken token;
  // The callback only wakes the loop, which then sees the cancelled token itself. The weak pointer
  // keeps a surviving token from holding the queue alive.
  token.on_cancel([weak = std::weak_ptr<WatchQueue>(held.queue)] {
    if (auto queue = weak.lock()) queue->wake().notify_one();
  });
  // Comes after `on_cancel`, so a cancellation through the registry finds the wake-up in place.
  auto registration = state->watches().register_watch(input.watch_id, token);
  if (!registration) co_return std::unexpected(std::move(registration.error()));
  held.registration = std::move(*registration);

  auto& queue = *held.queue;
  auto& clock = state->clock();
  // An entry that already matches is the answer, with no waiting and no batch.
  if (pattern) {
    auto scan = scan_watch_directory(folder.get(), directory, pattern, token, input.recursive);
    auto found = co_await std::move(scan);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found)
      co_return build_watch_result(*state, input, "existing", std::move(**found), std::nullopt,
                                   queue.overflow().load());
  }

  // Taken after the scan, so the scan's time does not count against the timeout.
  const auto deadline = clock.deadline_after(std::chrono::seconds(input.timeout_seconds));
  std::optional<platform::ChangeNotification> trigger;
  while (!trigger) {
    if (token.cancelled()) co_return cancelled();
    // A loss ends the watch here, before any queued message is read.
    if (queue.overflow().exchange(false)) {
      auto answer = answer_after_loss(*state, input, folder.get(), directory, pattern, token, std::nullopt);
      co_return co_await std::move(answer);
    }
    // Ready at once beats waiting; among the ready, cancellation, then the deadline, then a message.
    std::optional<platform::WatcherMessage> next;
    while (!next) {
      if (token.cancelled()) co_return cancelled();
      if (clock.steady_now() >= deadline) co_return file_error(code::kWatchTimeout, message::kWatchTimedOut);
      auto received = queue.try_receive();
      if (received.message) {
        message_taken();
        next = std::move(received.message);
        break;
      }
      if (received.closed) co_return file_error(code::kWatchClosed, message::kWatchClosed);
      // Waking proves nothing by itself, so the loop goes round and checks everything again.
      auto wait = wait_for_wake(queue.wake(), clock, deadline);
      co_await std::move(wait);
    }
    // An error counts as lost changes. Setting the flag and going round leaves one place that
    // answers for loss, after the cancellation check.
    if (std::holds_alternative<platform::WatcherError>(*next)) {
      queue.overflow().store(true);
      continue;
    }
    auto& note = std::get<platform::ChangeNotification>(*next);
    if (note.rescan) {
      queue.overflow().store(true);
      continue;
    }
    // A trigger must put at least one entry in the batch, which a notification without paths
    // cannot do.
    if (note.paths.empty()) continue;
    bool relevant = !pattern;
    for (const auto& path : note.paths) relevant = relevant || name_matches(pattern.get(), path);
    if (relevant) trigger = std::move(note);
  }

  // The batch: half a second from its first change, not extended, and not cut by the deadline.
  Batch batch;
  // The trigger is filtered again: if it names a.txt and b.log and the pattern matches only a.txt,
  // only that one is recorded.
  batch.add(*trigger, pattern.get());
  // With a 10 second timeout and a first change at 9.9 seconds, the answer comes at about 10.4.
  const auto window_end = clock.deadline_after(kWatchBatchWindow);
  while (true) {
    if (token.cancelled()) co_return cancelled();
    if (clock.steady_now() >= window_end) break;
    auto received = queue.try_receive();
    if (received.message) {
      message_taken();
      // Unlike in the loop above, an error does not end the collecting; the window runs on and its
      // events are still reported.
      if (std::holds_alternative<platform::WatcherError>(*received.message)) batch.rescan = true;
      else batch.add(std::get<platform::ChangeNotification>(*received.message), pattern.get());
      continue;
    }
    // Closing is an error before the first change, but here there is something to answer, so it
    // only ends the window.
    if (received.closed) break;
    auto wait = wait_for_wake(queue.wake(), clock, window_end);
    co_await std::move(wait);
  }

  // Cancellation wins even over a finished batch.
  if (token.cancelled()) co_return cancelled();
  if (batch.rescan || queue.overflow().load()) {
    auto answer = answer_after_loss(*state, input, folder.get(), directory, pattern, token, std::move(batch.events));
    co_return co_await std::move(answer);
  }
  // A batch starts only with a recorded change, so there is a first entry.
  auto first = batch.events.front();
  // `first` is a copy because the list it came from is moved away in this same call.
  co_return build_watch_result(*state, input, first.kind, first.path, std::move(batch.events), false);
}

}  // namespace zorvi::files
