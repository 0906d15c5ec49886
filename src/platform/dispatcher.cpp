#include "platform/dispatcher.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>
#include <utility>

#include "base/async.h"
#include "base/log.h"

namespace zorvi::platform {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "zorvi_desktop_app::dispatch";

// Work a command posts (its completions, its next step) is a continuation of the command: it
// stays on the worker that runs it unless another is idle, instead of waking one per post.
using ContinuationExecutor = std::decay_t<decltype(asio::require(
    std::declval<asio::io_context::executor_type>(), asio::execution::relationship.continuation))>;
using Strand = asio::strand<ContinuationExecutor>;

// Commands share a fixed set of strands, as the legacy io_context strands do: making one per
// command would cost an allocation and a lock each. A command only holds its strand while it runs,
// never while it waits.
constexpr std::size_t kCommandStrands = 64;

struct CommandStrand {
  Strand strand;
  std::size_t index;
};

CommandStrand command_strand() {
  static auto* strands = [] {
    auto* made = new std::vector<Strand>();
    made->reserve(kCommandStrands);
    auto executor =
        asio::require(base::Runtime::global().io_context().get_executor(), asio::execution::relationship.continuation);
    for (std::size_t i = 0; i < kCommandStrands; ++i) made->push_back(asio::make_strand(executor));
    return made;
  }();
  static std::atomic<std::size_t> next{0};
  std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kCommandStrands;
  return {(*strands)[index], index};
}

// A running command: its strand (cancellation is emitted there, where the coroutine runs) and
// the signal its waits listen to. Linked into the registry in place, so registering allocates
// nothing beyond the command itself.
struct RunningCommand : std::enable_shared_from_this<RunningCommand> {
  Strand strand;
  std::size_t shard;
  asio::cancellation_signal signal;
  RunningCommand* previous = nullptr;
  RunningCommand* next = nullptr;
  RunningCommand(Strand s, std::size_t shard_index) : strand(std::move(s)), shard(shard_index) {}
};

// Every worker registers and unregisters the commands it starts and ends; one lock for all of
// them would make the workers queue on it. Each strand's commands have a list of their own.
class RunningCommands {
 public:
  void add(RunningCommand& command) {
    Shard& shard = shards_[command.shard];
    std::lock_guard lock(shard.mutex);
    command.next = shard.head;
    if (shard.head) shard.head->previous = &command;
    shard.head = &command;
    ++shard.size;
  }
  void remove(RunningCommand& command) {
    Shard& shard = shards_[command.shard];
    std::lock_guard lock(shard.mutex);
    if (command.previous) command.previous->next = command.next;
    if (command.next) command.next->previous = command.previous;
    if (shard.head == &command) shard.head = command.next;
    command.previous = command.next = nullptr;
    --shard.size;
  }
  void cancel_all() {
    std::vector<std::shared_ptr<RunningCommand>> running;
    for (Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      for (RunningCommand* c = shard.head; c; c = c->next) running.push_back(c->shared_from_this());
    }
    for (auto& command : running)
      asio::post(command->strand, [command] { command->signal.emit(asio::cancellation_type::terminal); });
  }
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::lock_guard lock(shard.mutex);
      total += shard.size;
    }
    return total;
  }

 private:
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    RunningCommand* head = nullptr;
    std::size_t size = 0;
  };
  std::array<Shard, kCommandStrands> shards_;
};

RunningCommands& running_commands() {
  static auto* commands = new RunningCommands();  // lives as long as the process's runtime
  return *commands;
}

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

asio::awaitable<void> run_async(AppHandle app, AsyncHandler handler, CommandRequest request) {
  try {
    co_await handler(*app, request);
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

void start_command(const CommandStrand& strand, AppHandle app, AsyncHandler handler, CommandRequest request) {
  auto command = std::make_shared<RunningCommand>(strand.strand, strand.index);
  running_commands().add(*command);
  auto slot = command->signal.slot();
  asio::co_spawn(command->strand, run_async(std::move(app), handler, std::move(request)),
                 asio::bind_cancellation_slot(slot, [command](std::exception_ptr) { running_commands().remove(*command); }));
}

// Calls arrive one by one from the main thread or the channel. Waking a worker for each of them
// costs more than running them, so a burst is handed over at once: one wake-up, then the burst is
// dealt out in runs of commands that share a strand. A run starts inside its strand, so each
// command begins at once and its completion queues on the strand instead of waking another
// worker; the runs themselves spread over the workers.
class CommandIntake {
 public:
  struct Pending {
    AppHandle app;
    AsyncHandler handler;
    CommandRequest request;
  };

  void push(Pending pending) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(pending));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) asio::post(base::Runtime::global().io_context(), [this] { drain(); });
  }

 private:
  // Calls that arrive while a burst is dealt out are taken in the same turn, so a caller that
  // keeps sending does not wake a worker for every few calls.
  void drain() {
    std::vector<Pending> batch;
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
      deal(batch);
    }
  }

  void deal(std::vector<Pending>& batch) {
    for (std::size_t first = 0; first < batch.size(); first += kRunLength) {
      auto strand = command_strand();
      std::size_t end = std::min(batch.size(), first + kRunLength);
      if (end - first == 1) {
        auto& pending = batch[first];
        start_command(strand, std::move(pending.app), pending.handler, std::move(pending.request));
        continue;
      }
      auto run = std::make_shared<std::vector<Pending>>(std::make_move_iterator(batch.begin() + first),
                                                        std::make_move_iterator(batch.begin() + end));
      asio::post(strand.strand, [strand, run] {
        for (auto& pending : *run) start_command(strand, std::move(pending.app), pending.handler, std::move(pending.request));
      });
    }
  }

  // Long enough that a burst costs a few wake-ups, short enough that a command that computes
  // before its first wait delays few others.
  static constexpr std::size_t kRunLength = 64;

  std::mutex mutex_;
  std::vector<Pending> queue_;
  bool scheduled_ = false;
};

CommandIntake& command_intake() {
  static auto* intake = new CommandIntake();  // lives as long as the process's runtime
  return *intake;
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
  command_intake().push({app.handle(), handler, std::move(request)});
}

void cancel_running_commands() { running_commands().cancel_all(); }

std::size_t running_command_count() { return running_commands().size(); }

}  // namespace zorvi::platform
