/*
 * Finds the Node runtime, npm, agent-browser and the bridge script on disk and prepares the
 * environment their child processes get. The lookups take a BrowserFolders value, gathered once
 * from the application and only read afterwards; a folder it lacks leads to a fallback, an empty
 * result or the stored error text. Files that came with the application or were installed into its
 * prefix are preferred over a program found by its bare name.
 */
#include "browser/node_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/file_util.h"
#include "base/json.h"
#include "base/strcat.h"
#include "base/utf8.h"
#include "browser/build_settings.h"
#include "platform/app_dirs.h"

namespace zorvi::browser {

namespace fs = std::filesystem;

// Links are followed, so a link whose target is gone counts as absent, as does a path whose
// metadata cannot be read.
bool path_present(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

BrowserFolders BrowserFolders::of(platform::App& app) {
  BrowserFolders folders{.app_data_dir = platform::app_data_dir(app)};
  if (const auto* paths = app.services().paths) {
    if (auto dir = paths->resource_dir()) folders.resource_dir = *dir;
    if (auto home = paths->home_dir()) folders.home_dir = *home;
  }
  // An empty PATH is left out because it would add an empty entry to the joined search path, which
  // POSIX systems read as the current folder.
  if (const char* path = std::getenv("PATH"); path && *path && base::is_valid_utf8(path)) folders.app_path = path;
  folders.children = app.services().child_processes;
  return folders;
}

std::optional<fs::path> node_runtime_dir(const BrowserFolders& folders) {
  if (!folders.resource_dir) return std::nullopt;
  auto dir = *folders.resource_dir / kNodeRuntimeDir;
  if (!path_present(dir)) return std::nullopt;
  return dir;
}

std::optional<fs::path> resource_node_exe(const BrowserFolders& folders) {
  auto dir = node_runtime_dir(folders);
  if (!dir) return std::nullopt;
  auto node = *dir / kResourceNode;
  if (!path_present(node)) return std::nullopt;
  return node;
}

platform::ChildCommand npm_command(const BrowserFolders& folders) {
  platform::ChildCommand command;
  auto node = resource_node_exe(folders);
  // Node and npm's script are used only as a pair; with either missing, the whole command falls
  // back to npm by name. The script is the first argument, so what callers add reaches npm.
  if (auto dir = node_runtime_dir(folders); dir && node && path_present(*dir / kResourceNpmScript)) {
    command.program = node->string();
    command.arg((*dir / kResourceNpmScript).string());
  } else {
    command.program = std::string(kNpmName);
  }
  return command;
}

std::string node_search_path(const BrowserFolders& folders) {
  std::vector<std::string> entries;
  // The runtime's node is in its bin folder, where npm's scripts look for it by name.
  if (auto dir = node_runtime_dir(folders)) entries.push_back((*dir / kResourceBinDir).string());
  if (folders.home_dir) {
    std::vector<fs::path> nvm;
    std::error_code ec;
    // A missing nvm folder sets the error and skips the loop; an error while stepping ends it and
    // keeps the folders found so far.
    for (fs::directory_iterator it(*folders.home_dir / ".nvm/versions/node", ec), end; !ec && it != end;
         it.increment(ec)) {
      nvm.push_back(it->path() / "bin");
    }
    // Text order, not version order: 10.0.0 comes before 9.0.0.
    std::sort(nvm.begin(), nvm.end());
    for (const auto& p : nvm) entries.push_back(p.string());
    entries.push_back((*folders.home_dir / ".local/bin").string());
  }
  if (folders.app_path) entries.push_back(*folders.app_path);
  std::string joined;
  // The separator goes only between entries: with the runtime in /r/node-runtime, no nvm folders,
  // home /home/u and PATH /usr/bin, the result is /r/node-runtime/bin:/home/u/.local/bin:/usr/bin.
  // With no entries it is empty.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) joined.push_back(':');
    joined += entries[i];
  }
  return joined;
}

std::expected<fs::path, std::string> bridge_node_dir(const BrowserFolders& folders) {
  if (!folders.app_data_dir) return std::unexpected(folders.app_data_dir.error());
  return *folders.app_data_dir / kEnginePrefixDir;
}

std::string agent_browser_bin(const BrowserFolders& folders) {
  if (auto prefix = bridge_node_dir(folders)) {
    auto launcher = *prefix / "node_modules/.bin" / kAgentBrowserName;
    if (path_present(launcher)) return launcher.string();
  }
  return std::string(kAgentBrowserName);
}

fs::path bridge_script_path(const BrowserFolders& folders) {
  fs::path resource = folders.resource_dir ? *folders.resource_dir / kBridgeScript : fs::path(kBridgeScript);
  if (folders.resource_dir && path_present(resource)) return resource;
  // Neither the source-tree path nor the final return is tested for existence, so a caller can
  // receive a path with no script behind it.
  if constexpr (build_settings::kBridgeSourceFallback) {
    return fs::path(build_settings::kSourceDir) / ".." / kBridgeScript;
  }
  return resource;
}

std::optional<std::string> read_package_version(const fs::path& package_dir) {
  auto text = base::read_file(package_dir / "package.json");
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto value = base::parse_strict(*text, false);
  if (!value || !value->is_object()) return std::nullopt;
  auto version = value->find("version");
  // A version that is not a string, such as the number 2, gives nothing, just like a missing one.
  if (version == value->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

std::expected<fs::path, std::string> agent_browser_run_dir(const BrowserFolders& folders) {
  if (!folders.app_data_dir) return std::unexpected(folders.app_data_dir.error());
  return *folders.app_data_dir / kRunDir;
}

std::expected<fs::path, std::string> ensure_agent_browser_socket_dir(const BrowserFolders& folders) {
  auto dir = agent_browser_run_dir(folders);
  if (!dir) return dir;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (!ec && !fs::is_directory(*dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(base::fmt(kMkdirSocketDir, ec.message()));
  return dir;
}

std::expected<void, std::string> apply_agent_browser_env(platform::ChildCommand& command,
                                                         const BrowserFolders& folders) {
  // The folder is made first, so on failure the command is left without either variable.
  auto dir = ensure_agent_browser_socket_dir(folders);
  if (!dir) return std::unexpected(std::move(dir.error()));
  command.set_env(std::string(kOwnerVariable), std::string(kOwnerTag));
  command.set_env(std::string(kSocketDirVariable), dir->string());
  return {};
}

}  // namespace zorvi::browser
