/*
 * Runs npm and agent-browser as child processes to test, install and complete the browser engine
 * in a private prefix. Each child goes through one helper that starts it, waits for it and applies
 * a time limit; the callers turn its outcome into message texts. The install creates the prefix,
 * takes the shared lock and stops early when the engine is already in place. Otherwise it deletes
 * the ready marker, runs npm, lets agent-browser download its browser and writes the marker again,
 * an order that makes an interrupted install repeat itself.
 */
#include "browser/engine_install.h"

#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "base/file_util.h"
#include "base/strcat.h"
#include "base/utf8.h"
#include "platform/events.h"

namespace zorvi::browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::ChildCommand;
using platform::ChildProcess;
using platform::ChildRunError;

namespace {

// Starts `command` and waits for it; nothing is ever read from the client's own input.
asio::awaitable<std::expected<platform::ChildOutput, ChildRunError>> run(
    const BrowserFolders& folders, ChildCommand command, std::optional<std::chrono::steady_clock::duration> limit) {
  command.in = platform::Stdio::Null;
  auto executor = co_await asio::this_coro::executor;
  auto child = folders.children->spawn(command, executor);
  // A child that cannot be started is reported as the Io kind, so callers handle it in the same
  // branch as other run errors and test only for TimedOut apart.
  if (!child) co_return std::unexpected(ChildRunError{ChildRunError::Kind::Io, child.error()});
  co_return co_await platform::collect_child(*child, std::nullopt, limit);
}


// npm puts the three packages, at their pinned versions, into the prefix.
asio::awaitable<std::expected<void, std::string>> run_npm_install(const BrowserFolders& folders, const fs::path& prefix,
                                                                 const ChildLimits& limits) {
  // The command may already carry the path of npm's script as its first argument, so the arguments
  // here are appended after it.
  auto npm = npm_command(folders);
  npm.arg("install");
  npm.arg("--prefix=" + prefix.string());
  npm.arg(base::cat(kAgentBrowserPackage, "@", build_settings::kAgentBrowserVersion));
  npm.arg(base::cat(kDeviceClientPackage, "@", build_settings::kDeviceClientVersion));
  npm.arg(base::cat(kCrossSpawnPackage, "@", build_settings::kCrossSpawnVersion));
  npm.set_env("PATH", node_search_path(folders));
  auto installed = co_await run(folders, std::move(npm), limits.npm_install);
  // No result means the child did not start, ran over its limit or could not be collected. An
  // unsuccessful exit is still a result and is handled further down with npm's own error text.
  if (!installed) {
    if (installed.error().kind == ChildRunError::Kind::TimedOut) co_return std::unexpected(std::string(kNpmTimedOut));
    co_return std::unexpected(base::fmt(kNodeStartFailed, installed.error().message));
  }
  if (!installed->status.success()) co_return std::unexpected(base::fmt(kNpmFailed, stderr_text(installed->err)));
  co_return std::expected<void, std::string>{};
}

// agent-browser downloads its browser; a failure is reported, so the next install retries.
asio::awaitable<std::expected<void, std::string>> download_browser(const BrowserFolders& folders,
                                                                  const ChildLimits& limits) {
  ChildCommand download;
  download.program = agent_browser_bin(folders);  // npm has just put the prefix's own in place
  download.arg("install");
  download.set_env("PATH", node_search_path(folders));
  // This also creates the socket folder, so a folder that cannot be made ends the download before
  // a child is started.
  if (auto marked = apply_agent_browser_env(download, folders); !marked) co_return std::unexpected(marked.error());
  auto downloaded = co_await run(folders, std::move(download), limits.browser_download);
  if (!downloaded) {
    if (downloaded.error().kind == ChildRunError::Kind::TimedOut)
      co_return std::unexpected(std::string(kDownloadTimedOut));
    co_return std::unexpected(base::fmt(kDownloadFailed, downloaded.error().message));
  }
  if (!downloaded->status.success())
    co_return std::unexpected(base::fmt(kDownloadFailed, stderr_text(downloaded->err)));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Bytes that are not valid UTF-8 still yield text, and empty output yields an empty string, so a
// message may end right after its colon.
std::string stderr_text(std::string_view bytes) {
  return std::string(base::trim_unicode_whitespace(base::utf8_lossy(bytes)));
}

namespace {

asio::awaitable<VersionCheck> check_version(const BrowserFolders& folders, ChildCommand command,
                                            std::chrono::steady_clock::duration limit, std::string_view timed_out) {
  command.arg("--version");
  auto result = co_await run(folders, std::move(command), limit);
  // Only a time-out becomes an error. A program that cannot be started and one that exits with 1
  // both give false, while exit code 0 gives true.
  if (!result && result.error().kind == ChildRunError::Kind::TimedOut) co_return std::unexpected(std::string(timed_out));
  co_return result && result->status.success();
}

}  // namespace

// The launcher is looked up again on each call, so a probe after an install can use the prefix's
// own where an earlier one had only the bare name.
asio::awaitable<VersionCheck> probe_agent_browser(const BrowserFolders& folders,
                                                  std::chrono::steady_clock::duration limit) {
  ChildCommand command;
  command.program = agent_browser_bin(folders);
  command.set_env("PATH", node_search_path(folders));
  auto checked = check_version(folders, std::move(command), limit, kProbeTimedOut);
  co_return co_await std::move(checked);
}

asio::awaitable<VersionCheck> check_node_npm(const BrowserFolders& folders, std::chrono::steady_clock::duration limit) {
  auto command = npm_command(folders);
  command.set_env("PATH", node_search_path(folders));
  auto checked = check_version(folders, std::move(command), limit, kNpmCheckTimedOut);
  co_return co_await std::move(checked);
}

asio::awaitable<std::expected<void, std::string>> install_browser_engine(const BrowserFolders& folders,
                                                                        BrowserTools& tools,
                                                                        const ProgressSink& progress) {
  auto prefix = bridge_node_dir(folders);
  if (!prefix) co_return std::unexpected(prefix.error());
  {
    std::error_code ec;
    fs::create_directories(*prefix, ec);
    if (!ec && !fs::is_directory(*prefix, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) co_return std::unexpected(base::fmt(kMkdirPrefix, ec.message()));
  }
  const auto device_client = *prefix / "node_modules" / kDeviceClientPackage;
  const auto cross_spawn = *prefix / "node_modules" / kCrossSpawnPackage;
  const auto ready_marker = *prefix / kBrowserReadyMarker;

  // A second install waits here and then finds the first one's work in place.
  auto guard = co_await tools.install_lock().async_lock();

  // A probe that hung is a broken launcher, which the install below puts right.
  auto probe = probe_agent_browser(folders, tools.limits().version_check);
  bool runnable = (co_await std::move(probe)).value_or(false);
  // The version is nothing when package.json is missing or unreadable, and nothing never equals
  // the pinned text, so that case installs again. Cross-spawn and the marker count by presence
  // alone.
  if (runnable && read_package_version(device_client) == build_settings::kDeviceClientVersion &&
      path_present(cross_spawn) && path_present(ready_marker)) {
    co_return std::expected<void, std::string>{};
  }

  // The marker goes before npm touches the prefix: if npm or the download then fails, its absence
  // makes the next call install again even when the packages look complete.
  std::error_code ignored;
  fs::remove(ready_marker, ignored);
  progress(kProgressInstalling);

  auto npm = run_npm_install(folders, *prefix, tools.limits());
  if (auto installed = co_await std::move(npm); !installed) co_return installed;
  progress(kProgressDownloading);
  auto download = download_browser(folders, tools.limits());
  if (auto downloaded = co_await std::move(download); !downloaded) co_return downloaded;

  // Without the marker the next install simply runs again.
  (void)base::atomic_replace(ready_marker, std::string_view());
  progress(kProgressReady);
  co_return std::expected<void, std::string>{};
}

BrowserTools& browser_tools() {
  // Never destroyed: an install may still hold the lock while the process ends.
  static auto* tools = new BrowserTools();
  return *tools;
}

asio::awaitable<std::expected<void, std::string>> install_browser_engine(platform::App& app) {
  auto folders = BrowserFolders::of(app);
  // Named, not a temporary of the co_await expression: GCC 12 may destroy such a temporary twice.
  ProgressSink progress = [&app](std::string_view payload) {
    (void)platform::emit_event(app, kProgressEvent, platform::OrderedJson(std::string(payload)));
  };
  // Folders and sink are passed by reference and live in this coroutine's frame, so they outlast
  // the inner install. The sink also refers to the application object, which must stay alive until
  // the install ends.
  auto installed = co_await install_browser_engine(folders, browser_tools(), progress);
  co_return installed;
}

}  // namespace zorvi::browser
