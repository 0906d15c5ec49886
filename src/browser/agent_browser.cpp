/*
 * Runs agent-browser once per call and turns the ways a run can end into a value or an error text.
 * Both coroutines take one path: build the command, spawn it on the caller's executor, then
 * collect its output under a time limit. Spawn failures, run failures and a bad exit status are
 * checked in that order, and nothing is kept between calls.
 */
#include "browser/agent_browser.h"

#include <boost/asio/this_coro.hpp>

#include "base/strcat.h"
#include "base/utf8.h"

namespace zorvi::browser {

namespace asio = boost::asio;
using platform::ChildCommand;
using platform::ChildProcess;
using platform::ChildRunError;

namespace {

// Input starts as Null, so a command that nobody feeds cannot wait for input; save_vault_login
// changes this afterwards.
std::expected<ChildCommand, std::string> prepare(const BrowserFolders& folders, std::vector<std::string> args) {
  ChildCommand command;
  command.program = agent_browser_bin(folders);
  command.args = std::move(args);
  command.set_env("PATH", node_search_path(folders));
  command.in = platform::Stdio::Null;
  if (auto marked = apply_agent_browser_env(command, folders); !marked) return std::unexpected(marked.error());
  return command;
}

// Only standard error goes into the text; what a failed run wrote to standard output is dropped.
std::string exited_text(const platform::ChildOutput& output) {
  return base::fmt(kExitedWith, output.status.describe(), stderr_text(output.err));
}

}  // namespace

bool is_blank_profile_name(std::string_view name) { return base::trim_unicode_whitespace(name).empty(); }

asio::awaitable<std::expected<std::string, std::string>> run_agent_browser(const BrowserFolders& folders,
                                                                          const ChildLimits& limits,
                                                                          std::vector<std::string> args) {
  auto command = prepare(folders, std::move(args));
  if (!command) co_return std::unexpected(command.error());
  auto executor = co_await asio::this_coro::executor;
  auto child = folders.children->spawn(*command, executor);
  if (!child) co_return std::unexpected(base::fmt(kRunFailed, child.error()));
  auto output = co_await platform::collect_child(*child, std::nullopt, limits.agent_browser_run);
  if (!output) {
    // The text itself says 120s while the limit comes from limits, so the two have to change
    // together.
    if (output.error().kind == ChildRunError::Kind::TimedOut) co_return std::unexpected(std::string(kRunTimedOut));
    co_return std::unexpected(base::fmt(kRunFailed, output.error().message));
  }
  if (!output->status.success()) co_return std::unexpected(exited_text(*output));
  // Bytes that are not valid UTF-8 are replaced here and do not fail the run.
  co_return base::utf8_lossy(output->out);
}

asio::awaitable<std::expected<void, std::string>> save_vault_login(const BrowserFolders& folders,
                                                                  const ChildLimits& limits, std::string name,
                                                                  std::string url, std::string username,
                                                                  const std::string& password) {
  // The password is left out of the arguments because other processes can often read a command
  // line.
  std::vector<std::string> args{"auth",      "save", std::move(name), "--url", std::move(url), "--username",
                                std::move(username), "--password-stdin"};
  auto command = prepare(folders, std::move(args));
  if (!command) co_return std::unexpected(command.error());
  // Has to come before the spawn: with the Null set by prepare there is no pipe for the password.
  command->in = platform::Stdio::Pipe;
  auto executor = co_await asio::this_coro::executor;
  auto child = folders.children->spawn(*command, executor);
  if (!child) co_return std::unexpected(base::fmt(kRunFailed, child.error()));
  // The view borrows the caller's string, which must stay alive until this coroutine ends.
  auto output = co_await platform::collect_child(*child, std::string_view(password), limits.vault_auth);
  if (!output) {
    if (output.error().kind == ChildRunError::Kind::TimedOut) co_return std::unexpected(std::string(kAuthTimedOut));
    if (output.error().kind == ChildRunError::Kind::WriteFailed)
      co_return std::unexpected(base::fmt(kWritePasswordFailed, output.error().message));
    co_return std::unexpected(base::fmt(kRunFailed, output.error().message));
  }
  if (!output->status.success()) co_return std::unexpected(exited_text(*output));
  co_return std::expected<void, std::string>{};
}

}  // namespace zorvi::browser
