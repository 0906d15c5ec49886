#pragma once
// Links of the product's schemes: the ones this launch was started with, a second launch's
// command line, and registration as the desktop's handler for the schemes.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/deep_link_links.h"
#include "platform/services.h"

namespace zorvi::platform::desktop {

// The handler entry's name under $XDG_DATA_HOME/applications.
std::string scheme_handler_id(const std::string& identifier);

class DesktopDeepLink : public DeepLinkService {
 public:
  DesktopDeepLink(App& app, const PathService& paths, std::string identifier, std::string name,
                  std::vector<std::string> schemes, const std::vector<std::string>& launch_args);
  // Writes the handler entry for every scheme registered so far and makes it the default
  // handler of this one in $XDG_CONFIG_HOME/mimeapps.list.
  Status register_scheme(const std::string& scheme) override;
  std::expected<std::optional<std::vector<std::string>>, std::string> get_current() const override;
  void handle_cli_arguments(const std::vector<std::string>& args) override;

 private:
  const PathService& paths_;
  std::string identifier_;
  std::string name_;
  // Registration writes the handler entry and the default-handler list one at a time.
  std::mutex register_mutex_;
  DeepLinkLinks links_;
};

}  // namespace zorvi::platform::desktop
