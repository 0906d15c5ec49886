#include "browser/bridge.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/async_mutex.h"
#include "base/co.h"
#include "base/oneshot.h"
#include "base/strcat.h"
#include "base/utf8.h"
#include "browser/bridge_log.h"
#include "browser/browser_reaper.h"
#include "browser/browser_settings.h"
#include "browser/device_id.h"
#include "browser/engine_install.h"
#include "browser/node_runtime.h"
#include "browser/poisoned_mutex.h"
#include "context/app_context.h"
#include "context/service_hosts.h"
#include "platform/app_dirs.h"
#include "platform/events.h"

namespace zorvi::browser {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

namespace {

constexpr auto kChildExitWait = 3s;
constexpr auto kExitLockWait = 5s;
constexpr auto kExitLockWaitAfterCancel = 2s;

struct BridgeProcess {
  platform::ChildProcess child;
  std::string agent_id;
  std::string api_key;
  bool dev = false;
};

// Process-wide and never destroyed: a detached start may still use it while the process ends.
struct BridgeState {
  PoisonedMutex<std::optional<BridgeProcess>> slot;
  base::AsyncMutex op_lock;
  PoisonedMutex<bool> paused;
  // Raised by every sign-out stop; a start begun under an older value does not spawn.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> exiting{false};
  std::mutex in_progress_mutex;
  std::map<std::uint64_t, base::CancelHandle> in_progress;
  std::uint64_t next_op = 0;
};

BridgeState& state() {
  static auto* s = new BridgeState();
  return *s;
}

std::expected<void, std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The environment of the bridge child, steps 1 to 10.
std::expected<platform::ChildCommand, std::string> prepare_bridge_command(platform::App& app,
                                                                          const BrowserFolders& folders,
                                                                          const std::filesystem::path& script,
                                                                          const std::string& agent_id,
                                                                          const std::string& api_key, bool dev) {
  auto settings = load_browser_settings(app);
  configure_browser_reaper(app, folders);

  platform::ChildCommand command;
  auto node = resource_node_exe(folders);
  command.program = node ? node->string() : std::string("node");
  command.arg(script.string());
  command.set_env("PATH", node_search_path(folders));
  auto prefix = bridge_node_dir(folders);
  if (!prefix) return std::unexpected(prefix.error());
  command.set_env("NODE_PATH", (*prefix / "node_modules").string());
  command.set_env("ZORVI_AGENT_ID", agent_id);
  command.set_env("ZORVI_API_KEY", api_key);
  command.set_env("ZORVI_BROWSER_DEVICE_ID",
                  device_id_cell().get([&] { return load_or_create_browser_device_id(app); }));
  command.set_env("ZORVI_CLIENT_VERSION", std::string(context::kVersionText));
  command.set_env("AGENT_BROWSER_BIN", agent_browser_bin(folders));
  command.set_env(std::string(kServerUrlVariable), bridge_server_url(dev));
  command.set_env("ZORVI_BROWSER_HEADLESS", settings.headless ? "1" : "0");
  command.set_env("ZORVI_BROWSER_PROFILE", settings.profile);

  command.out = platform::Stdio::Pipe;
  command.err = platform::Stdio::Pipe;
  // The client's own input is the control channel of headless runs: nothing of it reaches a child.
  command.in = platform::Stdio::Null;
  command.kill_on_drop = true;
  command.contain_tree = true;
  return command;
}

// A start that should no longer spawn: paused meanwhile, signed out, or the app is closing.
std::optional<std::string> spawn_refused(std::uint64_t generation) {
  if (is_device_paused()) return std::string(kDevicePaused);
  if (state().generation.load() != generation) return std::string(kSignedOutDuringStart);
  if (state().exiting.load()) return std::string(kClosingDuringStart);
  return std::nullopt;
}

// Everything of a start after the operation lock is held, from the install on.
asio::awaitable<Result> start_locked(platform::App& app, std::string agent_id, std::string api_key, bool dev,
                                     std::uint64_t generation) {
  // A pause that came while this start waited for the lock wins.
  if (auto refused = spawn_refused(generation)) co_return failure(std::move(*refused));
  auto installed = co_await install_browser_engine(app);
  if (!installed) co_return installed;
  co_await shutdown_bridge_process();

  auto folders = BrowserFolders::of(app);
  auto script = bridge_script_path(folders);
  if (!path_present(script)) co_return failure(base::fmt(kScriptNotFound, script.string()));
  auto command = prepare_bridge_command(app, folders, script, agent_id, api_key, dev);
  if (!command) co_return failure(std::move(command.error()));
  if (auto applied = apply_bridge_env(*command, app); !applied) co_return applied;

  if (auto refused = spawn_refused(generation)) co_return failure(std::move(*refused));
  auto executor = co_await asio::this_coro::executor;
  auto child = app.services().child_processes->spawn(*command, executor);
  if (!child) co_return failure(base::fmt(kRuntimeStartFailed, child.error()));

  BridgeLineSink sink = [&app](const std::string& line) {
    (void)platform::emit_event(app, kBridgeLogEvent, platform::OrderedJson(line));
  };
  start_bridge_log_tasks(child->take_stdout(), child->take_stderr(), std::move(sink));

  BridgeProcess record{std::move(*child), std::move(agent_id), std::move(api_key), dev};
  auto stored = state().slot.with([&](std::optional<BridgeProcess>& slot) { slot.emplace(std::move(record)); });
  // Poisoned: the record stays here and is dropped, which kills the new child.
  if (!stored) co_return failure(std::string(kSlotPoisonedAtStart));
  co_return Result{};
}

// The body of a start or refresh as a task of its own; it leaves the exit stop's list when it ends.
asio::awaitable<void> send_result(asio::awaitable<std::expected<bool, std::string>> op,
                                  base::OneShotSender<std::expected<bool, std::string>> tx, std::uint64_t id) {
  struct Forget {
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(state().in_progress_mutex);
      state().in_progress.erase(id);
    }
  } forget{id};
  auto result = co_await std::move(op);
  tx.send(std::move(result));
}

// Runs `op` as a task of its own that the exit stop can end (an install that hangs, for one).
asio::awaitable<std::expected<bool, std::string>> cancellable_by_exit(
    asio::awaitable<std::expected<bool, std::string>> op) {
  auto channel = base::make_oneshot<std::expected<bool, std::string>>();
  auto rx = std::move(channel.second);
  auto& s = state();
  std::uint64_t id;
  {
    std::lock_guard lock(s.in_progress_mutex);
    id = s.next_op++;
    s.in_progress.emplace(id, base::CancelHandle());
  }
  auto task = send_result(std::move(op), std::move(channel.first), id);
  auto handle = base::spawn_detached(std::move(task));
  {
    // A task that already ended has taken its entry out; it stays out.
    std::lock_guard lock(s.in_progress_mutex);
    if (auto entry = s.in_progress.find(id); entry != s.in_progress.end()) entry->second = handle;
    if (s.exiting.load()) handle.cancel();
  }
  // A cancelled command leaves the task running; the exit stop still finds and ends it.
  auto received = co_await rx.async_receive();
  if (!received) co_return std::unexpected(std::string(kClosingDuringStart));
  co_return std::move(*received);
}

asio::awaitable<std::expected<bool, std::string>> start_task(platform::App& app, std::string agent_id,
                                                            std::string api_key, bool dev) {
  std::uint64_t generation = state().generation.load();
  auto guard = co_await state().op_lock.async_lock();
  auto started = start_locked(app, std::move(agent_id), std::move(api_key), dev, generation);
  auto result = co_await std::move(started);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return true;
}

asio::awaitable<std::expected<bool, std::string>> refresh_task(platform::App& app) {
  std::uint64_t generation = state().generation.load();
  // Held from reading the stored values through the restart, so a stop in between (a sign-out's)
  // is never followed by a restart with what it stopped.
  auto guard = co_await state().op_lock.async_lock();
  struct Copy {
    std::string agent_id, api_key;
    bool dev;
  };
  auto read = state().slot.with([](std::optional<BridgeProcess>& slot) -> std::optional<Copy> {
    if (!slot) return std::nullopt;
    auto exited = slot->child.try_wait();
    if (exited && *exited) {
      slot.reset();  // ended by itself: not restarted
      return std::nullopt;
    }
    return Copy{slot->agent_id, slot->api_key, slot->dev};
  });
  if (!read) co_return std::unexpected(std::string(kSlotPoisoned));
  if (!*read) co_return false;
  auto copy = std::move(**read);
  auto started = start_locked(app, std::move(copy.agent_id), std::move(copy.api_key), copy.dev, generation);
  auto result = co_await std::move(started);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return true;
}

asio::awaitable<void> exit_stop() {
  auto& s = state();
  base::AsyncMutex::Guard held;
  // Free and nobody queued, as when nothing runs: taken at once, without arming a timer.
  if (auto free = s.op_lock.try_lock()) held = std::move(*free);
  if (!held) {
    auto first = base::with_timeout(s.op_lock.async_lock(), kExitLockWait);
    auto guard = co_await std::move(first);
    if (guard) held = std::move(*guard);
  }
  if (!held) {
    {
      std::lock_guard lock(s.in_progress_mutex);
      for (auto& [id, handle] : s.in_progress)
        if (handle.valid()) handle.cancel();
    }
    auto second = base::with_timeout(s.op_lock.async_lock(), kExitLockWaitAfterCancel);
    auto late = co_await std::move(second);
    if (late) held = std::move(*late);
  }
  co_await shutdown_bridge_process();
}

}  // namespace

std::string bridge_server_url(bool dev) {
  if (const char* value = std::getenv(std::string(kServerUrlVariable).c_str()); value && base::is_valid_utf8(value)) {
    std::string_view url(value);
#if defined(ZORVI_TEST_HOOKS)
    return std::string(url);
#else
    // A packaged build sends the agent's key to no address but an https one.
    if (url.rfind("https://", 0) == 0) return std::string(url);
#endif
  }
  return context::service_hosts().api_base_url.pick(dev);
}

std::expected<void, std::string> apply_bridge_env(platform::ChildCommand& command, platform::App& app) {
  auto dir = ensure_agent_browser_socket_dir(BrowserFolders::of(app));
  if (!dir) return std::unexpected(std::move(dir.error()));
  command.remove_env(std::string(kOwnerVariable));
  command.remove_env(std::string(kSocketDirVariable));
  command.set_env(std::string(kBridgeOwnerVariable), std::string(kOwnerTag));
  command.set_env(std::string(kBridgeSocketDirVariable), dir->string());
  return {};
}

bool is_device_paused() { return state().paused.with([](bool& p) { return p; }).value_or(false); }

void set_device_paused(bool paused) { (void)state().paused.with([&](bool& p) { p = paused; }); }

namespace {
std::optional<std::string> running_agent() {
  auto found = state().slot.with([](std::optional<BridgeProcess>& slot) -> std::optional<std::string> {
    if (!slot) return std::nullopt;
    auto exited = slot->child.try_wait();
    if (exited && *exited) {
      slot.reset();
      return std::nullopt;
    }
    return slot->agent_id;
  });
  return found ? *found : std::nullopt;
}
}  // namespace

bool bridge_is_running() { return running_agent().has_value(); }

std::string bridge_agent_id() { return running_agent().value_or(""); }

asio::awaitable<std::expected<void, std::string>> start_browser_bridge(platform::App& app, std::string agent_id,
                                                                      std::string api_key, bool dev) {
  if (is_device_paused()) co_return failure(std::string(kDevicePaused));
  // Both go into the child's environment, which would cut them at the NUL: refused before anything runs.
  if (agent_id.find('\0') != std::string::npos) co_return failure(std::string(kAgentIdUnpassable));
  if (api_key.find('\0') != std::string::npos) co_return failure(std::string(kApiKeyUnpassable));
  auto task = start_task(app, std::move(agent_id), std::move(api_key), dev);
  auto op = cancellable_by_exit(std::move(task));
  auto result = co_await std::move(op);
  if (!result) co_return failure(std::move(result.error()));
  co_return Result{};
}

asio::awaitable<std::expected<bool, std::string>> refresh_browser_bridge(platform::App& app) {
  if (is_device_paused()) co_return false;
  auto task = refresh_task(app);
  auto op = cancellable_by_exit(std::move(task));
  co_return co_await std::move(op);
}

asio::awaitable<void> shutdown_bridge_process() {
  // Poisoned: the slot counts as empty, and a record in it stays.
  auto taken = state().slot.with([](std::optional<BridgeProcess>& slot) {
    std::optional<BridgeProcess> out;
    if (slot) out.emplace(std::move(*slot));
    slot.reset();
    return out;
  });
  if (taken && *taken) {
    auto& child = (*taken)->child;
    child.kill();
    auto wait = base::with_timeout(child.async_wait(), kChildExitWait);
    (void)co_await std::move(wait);
    taken.reset();  // a child that outlived the wait is killed as its handle goes
  }
  auto reap = base::run_blocking([] {
    try {
      reap_after_stop();
    } catch (...) {
    }
  });
  co_await std::move(reap);
}

asio::awaitable<void> stop_browser_bridge() {
  auto guard = co_await state().op_lock.async_lock();
  co_await shutdown_bridge_process();
}

asio::awaitable<void> stop_browser_bridge_for_sign_out() {
  ++state().generation;
  co_await stop_browser_bridge();
}

void shutdown_browser_bridge_at_exit() {
  state().exiting = true;
  auto& io = base::Runtime::global().io_context();
  if (!io.stopped()) {
    // Driven on this thread: the stop's steps run here, and the runtime's blocking pool and I/O
    // serve its waits. Kept if the stop does not end in time: late completions still post to it.
    auto* here = new asio::io_context();
    bool done = false;
    asio::co_spawn(*here, exit_stop(), [&done](std::exception_ptr) { done = true; });
    // The stop's own waits are bounded (5 s, 2 s, 3 s and the reaper pass); this only guards
    // against a runtime that stops under it.
    here->run_for(30s);
    if (done) {
      delete here;
      return;
    }
  }
  // No runtime to serve the stop: end the child from here.
  (void)state().slot.with([](std::optional<BridgeProcess>& slot) {
    if (slot) slot->child.kill();
    slot.reset();
  });
  reap_after_stop();
}

}  // namespace zorvi::browser
