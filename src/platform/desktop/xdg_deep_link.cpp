#include "platform/desktop/xdg_deep_link.h"

#include <algorithm>

#include "base/file_util.h"
#include "base/url.h"
#include "platform/desktop/desktop_entry.h"

namespace zorvi::platform::desktop {

std::string scheme_handler_id(const std::string& identifier) { return identifier + "-handler.desktop"; }

DesktopDeepLink::DesktopDeepLink(App& app, const PathService& paths, std::string identifier, std::string name,
                                 std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : paths_(paths), identifier_(std::move(identifier)), name_(std::move(name)), links_(app, std::move(schemes), launch_args) {}

Status DesktopDeepLink::register_scheme(const std::string& scheme) {
  auto data = paths_.app_local_data_dir();  // $XDG_DATA_HOME/<identifier>
  if (!data) return std::unexpected(data.error());
  auto config = paths_.app_data_dir();  // $XDG_CONFIG_HOME/<identifier>
  if (!config) return std::unexpected(config.error());
  auto exe = paths_.executable_path();
  if (!exe) return std::unexpected(exe.error());

  std::lock_guard lock(register_mutex_);
  auto registered = links_.registered_schemes();
  std::set<std::string> all(registered.begin(), registered.end());
  all.insert(scheme);
  std::vector<std::string> schemes(all.begin(), all.end());
  auto entry = scheme_handler_entry(name_, exe->string(), schemes);
  if (!entry) return std::unexpected(entry.error());

  auto applications = data->parent_path() / "applications";
  if (auto made = base::ensure_directories(applications); !made) return std::unexpected(made.error());
  if (auto wrote = base::atomic_replace(applications / scheme_handler_id(identifier_), *entry); !wrote)
    return std::unexpected(wrote.error());

  // What `xdg-mime default` does, without running it.
  auto mimeapps = config->parent_path() / "mimeapps.list";
  auto existing = base::read_file_if_exists(mimeapps, base::kSettingsFileLimit);
  if (!existing) return std::unexpected(existing.error());
  std::string updated =
      with_default_handler(existing->value_or(""), scheme_mime_type(scheme), scheme_handler_id(identifier_));
  if (auto made = base::ensure_directories(config->parent_path()); !made) return std::unexpected(made.error());
  if (auto wrote = base::atomic_replace(mimeapps, updated); !wrote) return std::unexpected(wrote.error());

  links_.add_scheme(scheme);
  return {};
}

std::expected<std::optional<std::vector<std::string>>, std::string> DesktopDeepLink::get_current() const {
  return links_.current();
}

void DesktopDeepLink::handle_cli_arguments(const std::vector<std::string>& args) { links_.handle_cli_arguments(args); }

}  // namespace zorvi::platform::desktop
