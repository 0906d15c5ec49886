/*
 * Keeps the current deep links and decides which command-line arguments count as links. The scheme
 * list read from the settings feeds the constructor, which filters the launch arguments; later
 * arguments pass the same scheme test, which also accepts schemes added at run time. The mutex
 * guards the added schemes and the current links once the object is shared.
 */
#include "platform/deep_link_links.h"

#include <algorithm>

#include "base/url.h"

namespace zorvi::platform {

std::vector<std::string> deep_link_schemes(const context::AppContext& context) {
  std::vector<std::string> schemes;
  auto it = context.config.service_settings.find("deep-link");
  // Missing settings or ones of another shape give an empty list, and entries that are not strings
  // are skipped.
  if (it == context.config.service_settings.end()) return schemes;
  if (auto d = it->find("desktop"); d != it->end() && d->is_object())
    if (auto list = d->find("schemes"); list != d->end() && list->is_array())
      for (const auto& v : *list)
        if (v.is_string()) schemes.push_back(v.get<std::string>());
  return schemes;
}

DeepLinkLinks::DeepLinkLinks(App& app, std::vector<std::string> schemes, const std::vector<std::string>& launch_args)
    : app_(app), schemes_(std::move(schemes)) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < launch_args.size(); ++i) {
    auto url = base::Url::parse(launch_args[i]);
    if (url && known_scheme(url->scheme())) links.push_back(launch_args[i]);
  }
  // Without a matching link the value stays nullopt, so readers never get an empty list from a
  // launch.
  if (!links.empty()) current_ = std::move(links);
}

bool DeepLinkLinks::known_scheme(std::string_view scheme) const {
  return std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end() ||
         registered_.contains(std::string(scheme));
}

void DeepLinkLinks::add_scheme(const std::string& scheme) {
  std::lock_guard lock(mutex_);
  registered_.insert(scheme);
}

std::vector<std::string> DeepLinkLinks::registered_schemes() const {
  std::lock_guard lock(mutex_);
  return {registered_.begin(), registered_.end()};
}

std::optional<std::vector<std::string>> DeepLinkLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkLinks::handle_cli_arguments(const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  auto url = base::Url::parse(args[1]);
  if (!url) return;
  {
    std::lock_guard lock(mutex_);
    if (!known_scheme(url->scheme())) return;
    // Kept and announced as parsed, so every reader sees one spelling of the link.
    current_ = std::vector<std::string>{url->href()};
  }
  // Sent after the lock is released: the mutex is not recursive, so a call back into current()
  // from here would otherwise deadlock.
  app_.emit(EventTarget::all(), kDeepLinkNewUrlEvent, OrderedJson::array({url->href()}));
}

}  // namespace zorvi::platform
