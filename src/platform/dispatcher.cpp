#include "platform/dispatcher.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/async.h"
#include "base/log.h"

namespace zorvi::platform {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "zorvi_desktop_app::dispatch";

using Strand = asio::strand<asio::io_context::executor_type>;

// A running command: its strand (cancellation is emitted there, where the coroutine runs) and
// the signal its waits listen to.
struct RunningCommand {
  Strand strand;
  asio::cancellation_signal signal;
  explicit RunningCommand(Strand s) : strand(std::move(s)) {}
};

class RunningCommands {
 public:
  std::uint64_t add(std::shared_ptr<RunningCommand> command) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = next_++;
    running_.emplace(id, std::move(command));
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
  }
  void cancel_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<RunningCommand>> running;
    {
      std::lock_guard lock(mutex_);
      running = running_;
    }
    for (auto& [id, command] : running)
      asio::post(command->strand, [command] { command->signal.emit(asio::cancellation_type::terminal); });
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<RunningCommand>> running_;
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
  auto command = std::make_shared<RunningCommand>(asio::make_strand(base::Runtime::global().io_context()));
  auto& registry = running_commands();
  std::uint64_t id = registry.add(command);
  auto slot = command->signal.slot();
  asio::co_spawn(command->strand, run_async(app.handle(), handler, std::move(request)),
                 asio::bind_cancellation_slot(slot, [id, command](std::exception_ptr) mutable {
                   running_commands().remove(id);
                 }));
}

void cancel_running_commands() { running_commands().cancel_all(); }

std::size_t running_command_count() { return running_commands().size(); }

}  // namespace zorvi::platform
