#pragma once
// The browser engine: npm installs agent-browser, the device client and cross-spawn into the
// private prefix, then agent-browser downloads its browser. Skipped while all of it is in place.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/async_mutex.h"
#include "browser/build_settings.h"
#include "browser/node_runtime.h"
#include "platform/app.h"

namespace zorvi::browser {

inline constexpr std::string_view kProgressEvent = "browser-setup-progress";
inline constexpr std::string_view kProgressInstalling = "Installing browser engine + bridge\u2026";
inline constexpr std::string_view kProgressDownloading = "Downloading Chrome\u2026";
inline constexpr std::string_view kProgressReady = "Ready!";

inline constexpr std::string_view kMkdirPrefix = "mkdir bridge-node: {}";
inline constexpr std::string_view kNodeStartFailed = "Couldn't start the bundled Node runtime: {}";
inline constexpr std::string_view kNpmFailed = "Installing the Computer Control engine failed: {}";
inline constexpr std::string_view kNpmTimedOut = "Installing the Computer Control engine failed: npm did not finish in time";
inline constexpr std::string_view kProbeTimedOut = "agent-browser did not answer in time";
inline constexpr std::string_view kNpmCheckTimedOut = "npm did not answer in time";
inline constexpr std::string_view kDownloadFailed = "Downloading the browser failed: {}";
inline constexpr std::string_view kDownloadTimedOut =
    "Downloading the browser failed: the download did not finish in time";

// Written into the prefix once the browser download succeeded; without it the install reruns.
inline constexpr std::string_view kBrowserReadyMarker = ".zorvi-browser-ready";

struct ChildLimits {
  // A `--version` answers at once; one that hangs must not hold the install or the bridge lock.
  std::chrono::steady_clock::duration version_check = std::chrono::seconds(15);
  std::chrono::steady_clock::duration npm_install = build_settings::kNpmInstallLimit;
  std::chrono::steady_clock::duration browser_download = build_settings::kBrowserDownloadLimit;
  std::chrono::steady_clock::duration agent_browser_run = std::chrono::seconds(120);
  std::chrono::steady_clock::duration vault_auth = std::chrono::seconds(60);
};

// The time limits of the agent browser's children and the one lock that keeps two installs (a
// browser_install beside a bridge start) from running npm on one prefix.
class BrowserTools {
 public:
  explicit BrowserTools(ChildLimits limits = {}) : limits_(limits) {}
  const ChildLimits& limits() const { return limits_; }
  base::AsyncMutex& install_lock() { return install_lock_; }

 private:
  ChildLimits limits_;
  base::AsyncMutex install_lock_;
};

// The process-wide one, with the built-in limits, that the commands and the bridge start share.
BrowserTools& browser_tools();

using ProgressSink = std::function<void(std::string_view payload)>;

// Whether a `--version` run exited with 0; the error is the time-out text of the program asked.
using VersionCheck = std::expected<bool, std::string>;

// agent-browser --version exits with 0. Unmarked: the probe is not an agent-browser run of ours.
boost::asio::awaitable<VersionCheck> probe_agent_browser(const BrowserFolders& folders,
                                                         std::chrono::steady_clock::duration limit);

// npm --version exits with 0.
boost::asio::awaitable<VersionCheck> check_node_npm(const BrowserFolders& folders,
                                                    std::chrono::steady_clock::duration limit);

boost::asio::awaitable<std::expected<void, std::string>> install_browser_engine(const BrowserFolders& folders,
                                                                               BrowserTools& tools,
                                                                               const ProgressSink& progress);

// The same with the application's folders and the process-wide tools; progress goes to every window.
boost::asio::awaitable<std::expected<void, std::string>> install_browser_engine(platform::App& app);

// A child's standard error as the messages show it: lossy UTF-8, white space trimmed.
std::string stderr_text(std::string_view bytes);

}  // namespace zorvi::browser
