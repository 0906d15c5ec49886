#pragma once
// Calls a command as the command channel does: by name, through the dispatcher and its strands,
// with the one reply collected for the test thread to wait on.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.h"
#include "platform/command.h"
#include "platform/command_module.h"
#include "platform/dispatcher.h"

namespace zorvi::testsupport {

// Collects the replies of a call; safe to wait on from the test thread.
class ReplyBox {
 public:
  platform::ReplySink sink() {
    return [this](platform::Reply reply) {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
      cv_.notify_all();
    };
  }
  bool answered() const {
    std::lock_guard lock(mutex_);
    return !replies_.empty();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  // Waits for the reply of an async command; the bound only keeps a broken test from hanging.
  platform::Reply wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !replies_.empty(); });
    return replies_.empty() ? platform::Reply{false, platform::Json("no reply")} : replies_.front();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<platform::Reply> replies_;
};

// A call from the main window's page.
inline platform::CommandRequest make_request(std::string name, platform::CommandBody body, ReplyBox& box) {
  platform::CommandRequest request;
  request.name = std::move(name);
  request.body = std::move(body);
  request.caller = {"main", "main", "zorvi-app://localhost/index.html"};
  request.reply = platform::ReplyHandle(box.sink());
  return request;
}

inline const platform::Json& json_of(const platform::Reply& reply) { return std::get<platform::Json>(reply.value); }

struct CallResult {
  bool dispatched = false;  // false: no command of that name, left for the channel to answer
  platform::Reply reply;

  bool ok() const { return reply.ok; }
  const platform::Json& value() const { return json_of(reply); }
  std::string error() const { return value().is_string() ? value().get<std::string>() : value().dump(); }
};

// The command table of one module, built as the application builds its own from every module's.
template <const platform::Module& M>
const platform::CommandTable& module_commands() {
  static constexpr auto kIndex = platform::make_command_index<M.commands.size()>(std::array{M});
  static constexpr platform::CommandTable kTable = kIndex.table();
  return kTable;
}

// Dispatches `name` through `table` and waits for the reply of an async command. `app` must be
// owned by a shared_ptr, as the dispatcher keeps it alive while a command runs.
inline CallResult call_command(platform::App& app, const platform::CommandTable& table, std::string name,
                               platform::CommandBody body = platform::Json::object()) {
  ReplyBox box;
  auto request = make_request(std::move(name), std::move(body), box);
  CallResult result;
  result.dispatched = platform::dispatch_command(app, request, table);
  if (result.dispatched) result.reply = box.wait();
  return result;
}

}  // namespace zorvi::testsupport
