/*
 * Decides which grants admit a call of a named command. resolve_command_access() checks the denied
 * names, then filters the allowed grants by the call's origin and the caller's labels; remote
 * origins go through url_pattern_matches(). Nothing here changes the set.
 */
#include "context/capability_set.h"

namespace zorvi::context {
namespace {

bool grant_fits_origin(const CommandGrant& grant, const CallOrigin& origin) {
  if (grant.origin.kind == CallOrigin::Kind::Local) return origin.is_local();
  return !origin.is_local() && url_pattern_matches(grant.origin.url_pattern, origin.url);
}

bool grant_names_caller(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  // Either list is enough, and a grant with both lists empty admits nobody.
  for (const LabelGlob& g : grant.webviews)
    if (g.matches(webview_label)) return true;
  for (const LabelGlob& g : grant.windows)
    if (g.matches(window_label)) return true;
  return false;
}

}  // namespace

std::vector<const CommandGrant*> resolve_command_access(const CapabilitySet& set, std::string_view name,
                                                        std::string_view window_label,
                                                        std::string_view webview_label, const CallOrigin& origin) {
  // The pointers lead into set.allowed, so they hold only while the set lives and that entry is
  // unchanged.
  std::vector<const CommandGrant*> kept;
  if (set.denied.find(name) != set.denied.end()) return kept;
  auto it = set.allowed.find(name);
  if (it == set.allowed.end()) return kept;
  for (const CommandGrant& grant : it->second)
    if (grant_fits_origin(grant, origin) && grant_names_caller(grant, window_label, webview_label))
      kept.push_back(&grant);
  return kept;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) noexcept {
  std::size_t pi = 0, ui = 0;
  std::size_t star_p = std::string_view::npos, star_u = 0;
  while (ui < url.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star_p = pi++;
      star_u = ui;
    } else if (pi < pattern.size() && pattern[pi] == url[ui]) {
      ++pi;
      ++ui;
    } else if (star_p != std::string_view::npos) {
      // Only the latest star is retried, taking one more character each time. For "a*bc" against
      // "abbc", the star first takes nothing, "c" fails on the second "b", and the retry with one
      // "b" taken matches.
      pi = star_p + 1;
      ui = ++star_u;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

}  // namespace zorvi::context
