/*
 * Makes the program the desktop's handler for its link schemes and passes link queries and command
 * lines on to links_. Registration gathers the paths, writes one handler entry covering the known
 * schemes plus the new one, points the default-handler list at that entry, and only then records
 * the scheme in links_.
 */
#include "platform/desktop/xdg_deep_link.h"

#include <algorithm>

#include "base/file_util.h"
#include "base/try.h"
#include "base/url.h"
#include "platform/desktop/desktop_entry.h"

namespace zorvi::platform::desktop {

// Used both as the entry's file name and as the value written to mimeapps.list; the two must agree
// for the desktop to find the entry.
std::string scheme_handler_id(const std::string& identifier) { return identifier + "-handler.desktop"; }

DesktopDeepLink::DesktopDeepLink(App& app, const PathService& paths, std::string identifier, std::string name,
                                 std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : paths_(paths), identifier_(std::move(identifier)), name_(std::move(name)), links_(app, std::move(schemes), launch_args) {}

Status DesktopDeepLink::register_scheme(const std::string& scheme) {
  ZORVI_TRY(data, paths_.app_local_data_dir());  // $XDG_DATA_HOME/<identifier>
  ZORVI_TRY(config, paths_.app_data_dir());      // $XDG_CONFIG_HOME/<identifier>
  ZORVI_TRY(exe, paths_.executable_path());

  // Held to the end, because two overlapping registrations could each start from the same old list
  // and the later write would drop the other's scheme.
  std::lock_guard lock(register_mutex_);
  auto registered = links_.registered_schemes();
  // The set removes duplicates, so registering a scheme again lists it once.
  std::set<std::string> all(registered.begin(), registered.end());
  all.insert(scheme);
  std::vector<std::string> schemes(all.begin(), all.end());
  ZORVI_TRY(entry, scheme_handler_entry(name_, exe.string(), schemes));

  auto applications = data.parent_path() / "applications";
  ZORVI_TRY(made_applications, base::ensure_directories(applications));
  ZORVI_TRY(wrote_entry, base::atomic_replace(applications / scheme_handler_id(identifier_), entry));

  // What `xdg-mime default` does, without running it.
  auto mimeapps = config.parent_path() / "mimeapps.list";
  // The list also holds other programs' defaults, so it is read and amended; when there is no
  // file, it starts from empty text.
  ZORVI_TRY(existing, base::read_file_if_exists(mimeapps, base::kSettingsFileLimit));
  std::string updated = with_default_handler(existing.value_or(""), scheme_mime_type(scheme), scheme_handler_id(identifier_));
  ZORVI_TRY(made_config, base::ensure_directories(config.parent_path()));
  ZORVI_TRY(wrote_list, base::atomic_replace(mimeapps, updated));

  // Reached only after both files are written; a failed registration leaves the known schemes
  // unchanged.
  links_.add_scheme(scheme);
  return {};
}

std::expected<std::optional<std::vector<std::string>>, std::string> DesktopDeepLink::get_current() const {
  return links_.current();
}

void DesktopDeepLink::handle_cli_arguments(const std::vector<std::string>& args) { links_.handle_cli_arguments(args); }

}  // namespace zorvi::platform::desktop
