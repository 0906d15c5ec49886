#include "platform/dispatcher.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/awaitable.h"
#include "base/burst.h"
#include "base/log.h"

namespace zorvi::platform {

namespace {

namespace asio = boost::asio;
using base::Awaitable;
constexpr std::string_view kLogTarget = "zorvi_desktop_app::dispatch";

// Work a command posts (its completions, its next step) is a continuation of the command: it
// stays on the worker that runs it unless another is idle, instead of waking one per post.
using ContinuationExecutor = std::decay_t<decltype(asio::require(
    std::declval<asio::io_context::executor_type>(), asio::execution::relationship.continuation))>;
using Strand = asio::strand<ContinuationExecutor>;
using NeverBlockingStrand = std::decay_t<decltype(asio::require(std::declval<Strand>(), asio::execution::blocking.never))>;

// Commands share a fixed set of strands, as the legacy io_context strands do: making one per
// command would cost an allocation and a lock each. A command only holds its strand while it runs,
// never while it waits.
constexpr std::size_t kCommandStrands = 64;

// Threads waiting in wait_for_running_commands. While there are none, a command's end takes no
// lock; a waiter counts itself before it reads the count, so no end it waits for goes unseen.
constinit std::atomic<int> g_count_watchers{0};

struct CountChanged {
  std::mutex mutex;
  std::condition_variable changed;
};

CountChanged& count_changed() {
  static auto* changed = new CountChanged();  // lives as long as the workers that notify it
  return *changed;
}

void notify_count_watchers() {
  if (g_count_watchers.load() == 0) return;
  auto& c = count_changed();
  std::lock_guard lock(c.mutex);
  c.changed.notify_all();
}

// A running command: the signal its waits listen to, linked into its strand's list in place.
// Finished ones are kept for the strand's next command, whose slot then reuses their memory.
struct RunningCommand {
  asio::cancellation_signal signal;
  RunningCommand* previous = nullptr;
  RunningCommand* next = nullptr;
  std::uint64_t generation = 0;  // counts the commands this entry has served
};

// One shared strand and the commands started on it. The lists are touched on the strand only
// (commands start and finish there, cancellation is emitted there), so they need no lock.
struct alignas(64) CommandStrand {
  explicit CommandStrand(const Strand& s) : strand(s), never(asio::require(s, asio::execution::blocking.never)) {}
  CommandStrand(const CommandStrand&) = delete;
  CommandStrand& operator=(const CommandStrand&) = delete;

  Strand strand;
  NeverBlockingStrand never;  // the same strand, for work that must not run inline
  RunningCommand* running = nullptr;
  RunningCommand* spare = nullptr;
  std::atomic<std::size_t> live{0};  // read from any thread

  RunningCommand& begin() {
    RunningCommand* command = spare;
    if (command != nullptr) {
      spare = command->next;
    } else {
      command = new RunningCommand();  // kept for the life of the process, like the strand
    }
    command->previous = nullptr;
    command->next = running;
    if (running) running->previous = command;
    running = command;
    live.fetch_add(1, std::memory_order_relaxed);
    return *command;
  }

  void end(RunningCommand& command) {
    if (command.previous) command.previous->next = command.next;
    if (command.next) command.next->previous = command.previous;
    if (running == &command) running = command.next;
    ++command.generation;
    command.previous = nullptr;
    command.next = spare;
    spare = &command;
    live.fetch_sub(1);
    notify_count_watchers();
  }

  // Emitting may run another of this strand's commands to its end (a lock handed on), so the
  // list is read first and an entry that finished meanwhile is left alone.
  void cancel_running() {
    std::vector<std::pair<RunningCommand*, std::uint64_t>> targets;
    for (RunningCommand* c = running; c; c = c->next) targets.emplace_back(c, c->generation);
    for (auto [command, generation] : targets)
      if (command->generation == generation) command->signal.emit(asio::cancellation_type::terminal);
  }
};

std::array<CommandStrand, kCommandStrands>& command_strands() {
  static auto* strands = [] {
    auto executor =
        asio::require(base::Runtime::global().io_context().get_executor(), asio::execution::relationship.continuation);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return new std::array<CommandStrand, kCommandStrands>{((void)I, CommandStrand(asio::make_strand(executor)))...};
    }(std::make_index_sequence<kCommandStrands>());
  }();
  return *strands;
}

CommandStrand& next_command_strand() {
  static std::atomic<std::size_t> next{0};
  return command_strands()[next.fetch_add(1, std::memory_order_relaxed) % kCommandStrands];
}

// The executor a command runs on: its strand, by address. The strands live as long as the
// process, so copying it (asio copies a coroutine's executor at every step) touches no reference
// count; and the runtime keeps its io_context running until shutdown, so it tracks no work.
class CommandExecutor {
 public:
  explicit CommandExecutor(CommandStrand& home, bool never_blocking = false) noexcept
      : home_(&home), never_blocking_(never_blocking) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return home_->strand.context(); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_blocking_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                           : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  CommandExecutor require(asio::execution::blocking_t::never_t) const noexcept { return CommandExecutor(*home_, true); }
  CommandExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return CommandExecutor(*home_, false);
  }

  template <class Function>
  void execute(Function&& f) const {
    if (never_blocking_) {
      home_->never.execute(std::forward<Function>(f));
    } else {
      home_->strand.execute(std::forward<Function>(f));
    }
  }

  friend bool operator==(const CommandExecutor&, const CommandExecutor&) noexcept = default;

 private:
  CommandStrand* home_;
  bool never_blocking_;
};

void answer_failure(CommandRequest& request, std::string_view text) {
  if (!request.reply.answered()) request.reply.reject(text);
}

// A handler that throws still answers its call once, and nothing escapes into the channel.
void run_sync(SyncHandler handler, App& app, CommandRequest& request) {
  try {
    handler(app, request);
  } catch (const std::exception& error) {
    ZLOG_ERROR(kLogTarget, "command ", request.name, " failed: ", error.what());
    answer_failure(request, error.what());
  } catch (...) {
    ZLOG_ERROR(kLogTarget, "command ", request.name, " failed");
    answer_failure(request, "the command failed");
  }
}

// Answers what a command's coroutine threw, as the sync guard does; cancellation has its own text.
void answer_thrown(CommandRequest& request, std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      answer_failure(request, kCommandCancelled);
    } else {
      ZLOG_ERROR(kLogTarget, "command ", request.name, " failed: ", error.what());
      answer_failure(request, error.what());
    }
  } catch (const std::exception& error) {
    ZLOG_ERROR(kLogTarget, "command ", request.name, " failed: ", error.what());
    answer_failure(request, error.what());
  } catch (...) {
    ZLOG_ERROR(kLogTarget, "command ", request.name, " failed");
    answer_failure(request, "the command failed");
  }
}

// Long enough that a burst costs a few wake-ups, short enough that a command that computes
// before its first wait delays few others.
constexpr std::size_t kRunLength = 64;

// Calls handed to one strand together. The run owns their requests and keeps their apps alive
// until the last of its commands has finished; each request goes as soon as its own command ends.
// After it is dealt, a run is touched on its strand only.
struct Run {
  struct Call {
    Call(App& a, AsyncHandler h, CommandRequest&& r) : app(&a), handler(h), request(std::move(r)) {}
    App* app;
    AsyncHandler handler;
    std::optional<CommandRequest> request;
  };

  Run() { calls.reserve(kRunLength); }

  CommandStrand* home = nullptr;
  std::vector<AppHandle> apps;  // each app of the run once (one, as a rule)
  std::vector<Call> calls;      // never grows past its reserve, so a call stays where it is
  std::size_t unfinished = 0;

  void add(App& app, AsyncHandler handler, CommandRequest request) {
    if (apps.empty() || apps.back().get() != &app) apps.push_back(app.handle());
    calls.emplace_back(app, handler, std::move(request));
  }

  // The command's coroutine has ended, normally or with `thrown`.
  void finish(Call& call, std::exception_ptr thrown) {
    if (thrown) answer_thrown(*call.request, thrown);
    call.request.reset();  // answers a call the handler left unanswered
    release();
  }

  void release();
};

// Ends the command's call and then its entry on the strand once its coroutine has wound up: a
// command stops counting as running only once it has answered and let go of its request.
// While a run starts, the commands of its strand that end at once end only after the run's
// answers have gone out, so that one that no longer counts as running has its answer written.
thread_local CommandStrand* t_starting = nullptr;
thread_local std::vector<RunningCommand*> t_ended;

struct CommandFinished {
  Run* run;
  Run::Call* call;
  RunningCommand* command;
  void operator()(std::exception_ptr thrown) const {
    CommandStrand* home = run->home;
    run->finish(*call, thrown);  // may hand the run back for reuse: it is not touched after this
    if (home == t_starting) {
      t_ended.push_back(command);
    } else {
      home->end(*command);
    }
  }
};

// Runs on the run's strand. The handler's own coroutine is spawned: what it throws arrives at
// the completion, so the command needs no wrapping coroutine of its own.
void start_command(Run& run, Run::Call& call) {
  Awaitable<void> task;
  try {
    task = call.handler(*call.app, *call.request);
  } catch (...) {
    run.finish(call, std::current_exception());  // a handler that throws before its coroutine exists
    return;
  }
  RunningCommand& command = run.home->begin();
  asio::co_spawn(CommandExecutor(*run.home), std::move(task),
                 asio::bind_cancellation_slot(command.signal.slot(), CommandFinished{&run, &call, &command}));
}

void start_run(Run& run) {
  run.unfinished = run.calls.size() + 1;  // held while starting: a command may end at once
  CommandStrand* outer = std::exchange(t_starting, run.home);
  std::size_t first_ended = t_ended.size();
  {
    // The answers of the commands that end at once go out together once all have started (the
    // run keeps its apps, and so their outputs, until then).
    base::Burst burst;
    for (auto& call : run.calls) start_command(run, call);
  }
  t_starting = outer;
  for (std::size_t i = first_ended; i < t_ended.size(); ++i) run.home->end(*t_ended[i]);
  t_ended.resize(first_ended);
  run.release();
}

// Calls arrive one by one from the main thread or the channel. Waking a worker for each of them
// costs more than running them, so a burst is handed over at once: one wake-up, then the burst is
// dealt out in runs of commands that share a strand. A run starts inside its strand, so each
// command begins at once and its completion queues on the strand instead of waking another
// worker; the runs themselves spread over the workers. Calls are gathered into their runs as they
// arrive, so dealing moves none of them.
class CommandIntake {
 public:
  void push(App& app, AsyncHandler handler, CommandRequest request) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || queue_.back()->calls.size() == kRunLength) queue_.push_back(take_spare());
      queue_.back()->add(app, handler, std::move(request));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    // Calls pushed during a burst (the lines of one hand-over) wake a worker once, at its end.
    if (schedule && !base::Burst::at_end(&post_drain)) post_drain();
  }

  // Finished runs come back for later calls: a fresh one would be allocated on the caller's
  // thread from memory the workers keep freeing into, which is what makes calls queue there.
  void recycle(Run* run) {
    run->apps.clear();
    run->calls.clear();
    {
      std::lock_guard lock(spare_mutex_);
      if (spare_.size() < kSpareRuns) {
        spare_.push_back(run);
        return;
      }
    }
    delete run;
  }

 private:
  std::unique_ptr<Run> take_spare() {
    {
      std::lock_guard lock(spare_mutex_);
      if (!spare_.empty()) {
        std::unique_ptr<Run> run(spare_.back());
        spare_.pop_back();
        return run;
      }
    }
    return std::make_unique<Run>();
  }

  static void post_drain();

  // Calls that arrive while a burst is dealt out are taken in the same turn, so a caller that
  // keeps sending does not wake a worker for every few calls.
  void drain() {
    std::vector<std::unique_ptr<Run>> batch;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        batch.clear();
        batch.swap(queue_);
        if (batch.empty()) {
          scheduled_ = false;
          return;
        }
      }
      for (auto& owned : batch) {
        Run* run = owned.release();  // comes back through recycle() when its last command ends
        run->home = &next_command_strand();
        // Each run wakes a worker of its own; once there it enters its strand at once, and
        // everything after that is a continuation on the strand (asio::post would make the
        // strand's later turns wake workers too).
        asio::post(base::Runtime::global().io_context(),
                   [run] { asio::dispatch(run->home->strand, [run] { start_run(*run); }); });
      }
    }
  }

  static constexpr std::size_t kSpareRuns = 32;

  std::mutex mutex_;
  std::vector<std::unique_ptr<Run>> queue_;
  bool scheduled_ = false;
  std::mutex spare_mutex_;
  std::vector<Run*> spare_;
};

CommandIntake& command_intake() {
  static auto* intake = new CommandIntake();  // lives as long as the process's runtime
  return *intake;
}

void CommandIntake::post_drain() {
  asio::post(base::Runtime::global().io_context(), [] { command_intake().drain(); });
}

void Run::release() {
  if (--unfinished == 0) command_intake().recycle(this);
}

}  // namespace

bool dispatch_command(App& app, CommandRequest& request, const CommandTable& table) {
  const CommandEntry* entry = table.find(request.name);
  if (entry == nullptr) return false;
  if (entry->kind == CommandKind::Async) {
    spawn_command_task(app, entry->async, std::move(request));
    return true;
  }
  // Released (and, if the handler forgot, answered) before the channel sees it again.
  CommandRequest call = std::move(request);
  run_sync(entry->sync, app, call);
  return true;
}

void spawn_command_task(App& app, AsyncHandler handler, CommandRequest request) {
  command_intake().push(app, handler, std::move(request));
}

void cancel_running_commands() {
  // One task hands the cancellation to every strand from a worker, where an idle strand runs it
  // at once: a post to each strand from here would wake a worker apiece.
  asio::post(base::Runtime::global().io_context(), [] {
    for (CommandStrand& home : command_strands()) asio::dispatch(home.strand, [&home] { home.cancel_running(); });
  });
}

std::size_t running_command_count() {
  std::size_t total = 0;
  for (const CommandStrand& home : command_strands()) total += home.live.load(std::memory_order_relaxed);
  return total;
}

bool wait_for_running_commands(std::size_t at_most, std::chrono::milliseconds timeout) {
  g_count_watchers.fetch_add(1);
  auto& c = count_changed();
  bool reached = false;
  {
    std::unique_lock lock(c.mutex);
    reached = c.changed.wait_for(lock, timeout, [at_most] {
      std::size_t total = 0;
      for (const CommandStrand& home : command_strands()) total += home.live.load();
      return total <= at_most;
    });
  }
  g_count_watchers.fetch_sub(1);
  return reached;
}

}  // namespace zorvi::platform
