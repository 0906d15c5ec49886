#pragma once
// The deep-link service's "current link" on both backends: the links this launch was started
// with, replaced by the one a second launch hands over, which is then announced to every window.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/app_context.h"
#include "platform/app.h"

namespace zorvi::platform {

inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

// The schemes of the deep-link service's settings.
std::vector<std::string> deep_link_schemes(const context::AppContext& context);

class DeepLinkLinks {
 public:
  // Links of `launch_args` (program path first) whose scheme is one of `schemes`.
  DeepLinkLinks(App& app, std::vector<std::string> schemes, const std::vector<std::string>& launch_args);

  // A scheme registered at run time counts as the configured ones do.
  void add_scheme(const std::string& scheme);
  std::vector<std::string> registered_schemes() const;
  std::optional<std::vector<std::string>> current() const;
  // A second launch's command line: program path plus exactly one link of a known scheme
  // becomes the current link and is announced.
  void handle_cli_arguments(const std::vector<std::string>& args);

 private:
  bool known_scheme(std::string_view scheme) const;  // under the lock
  App& app_;
  mutable std::mutex mutex_;
  std::vector<std::string> schemes_;
  std::set<std::string> registered_;
  std::optional<std::vector<std::string>> current_;
};

}  // namespace zorvi::platform
