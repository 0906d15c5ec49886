#pragma once
// Where Node, npm, agent-browser and the bridge script are found, the PATH every child of the
// agent browser gets, and the environment that marks the agent-browser runs of this client.
// Nothing is cached: every call looks at the disk again.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/child_process.h"

namespace zorvi::browser {

inline constexpr std::string_view kNodeRuntimeDir = "node-runtime";
// A Linux Node distribution's own layout, unpacked as the node-runtime folder.
inline constexpr std::string_view kResourceBinDir = "bin";
inline constexpr std::string_view kResourceNode = "bin/node";
inline constexpr std::string_view kResourceNpmScript = "lib/node_modules/npm/bin/npm-cli.js";
inline constexpr std::string_view kEnginePrefixDir = "bridge-node";
inline constexpr std::string_view kRunDir = "agent-browser-run";
inline constexpr std::string_view kDeviceClientPackage = "@zorvi-ai-global/device-client";
inline constexpr std::string_view kCrossSpawnPackage = "cross-spawn";
inline constexpr std::string_view kAgentBrowserPackage = "agent-browser";
inline constexpr std::string_view kAgentBrowserName = "agent-browser";
inline constexpr std::string_view kNpmName = "npm";
inline constexpr std::string_view kBridgeScript = "bridge/browser-device-bridge.mjs";

inline constexpr std::string_view kOwnerTag = "zorvi-desktop";
inline constexpr std::string_view kOwnerVariable = "ZORVI_BROWSER_OWNER";
inline constexpr std::string_view kSocketDirVariable = "AGENT_BROWSER_SOCKET_DIR";

inline constexpr std::string_view kMkdirSocketDir = "mkdir agent-browser socket dir: {}";

// The folders everything here is found from, resolved once per operation.
struct BrowserFolders {
  std::optional<std::filesystem::path> resource_dir;
  std::expected<std::filesystem::path, std::string> app_data_dir;  // or "no app data dir: {e}"
  std::optional<std::filesystem::path> home_dir;
  std::optional<std::string> app_path;  // the client's PATH when set, valid UTF-8 and not empty
  std::shared_ptr<platform::ChildProcessRunner> children;  // the application's, to start the tools

  static BrowserFolders of(platform::App& app);
};

// Present when the file system can report its metadata; files and folders both count.
bool path_present(const std::filesystem::path& path);

std::optional<std::filesystem::path> node_runtime_dir(const BrowserFolders& folders);
std::optional<std::filesystem::path> resource_node_exe(const BrowserFolders& folders);

// The resource node running its own npm script when both are there, else "npm" from the PATH.
// Callers add their arguments and the PATH.
platform::ChildCommand npm_command(const BrowserFolders& folders);

// node-runtime's bin folder, every ~/.nvm/versions/node/*/bin in byte order, ~/.local/bin, then the client's
// PATH, joined with ":". No entry is tested for existence.
std::string node_search_path(const BrowserFolders& folders);

// The engine prefix; not created here.
std::expected<std::filesystem::path, std::string> bridge_node_dir(const BrowserFolders& folders);

// The prefix's own launcher when it exists (preferred over any on the PATH), else the bare name.
std::string agent_browser_bin(const BrowserFolders& folders);

// The resource script when it exists; development builds fall back to the source tree's.
std::filesystem::path bridge_script_path(const BrowserFolders& folders);

// The `version` text of a package folder's package.json, untrimmed; nothing on any problem.
std::optional<std::string> read_package_version(const std::filesystem::path& package_dir);

std::expected<std::filesystem::path, std::string> agent_browser_run_dir(const BrowserFolders& folders);
std::expected<std::filesystem::path, std::string> ensure_agent_browser_socket_dir(const BrowserFolders& folders);

// Marks `command` as an agent-browser run of this client (owner tag and run folder).
std::expected<void, std::string> apply_agent_browser_env(platform::ChildCommand& command, const BrowserFolders& folders);

}  // namespace zorvi::browser
