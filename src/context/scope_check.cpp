/*
 * Decides whether a path or URL is covered by the scopes that apply to a call. scopes_for_call
 * gathers those scopes; path_allowed and url_allowed then test their JSON entries, and a matching
 * deny entry in one scope overrides allow entries in the others. Paths are normalised to plain
 * absolute text before they are compared with patterns component by component. Without a matching
 * allow entry the answer is no, except that path_allowed also accepts a path the user picked.
 */
#include "context/scope_check.h"

#include "context/dynamic_fs_scope.h"

namespace zorvi::context {
namespace {

constexpr std::string_view kHomeVariable = "$HOME";
constexpr std::string_view kAppCacheVariable = "$APPCACHE";

// Empty components vanish, so "/a//b/" and "/a/b" split alike. The views borrow from path.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// "*" any run inside one component, "?" one byte; everything else literal.
bool component_matches(std::string_view pattern, std::string_view name) {
  std::size_t pi = 0, ni = 0, star_p = std::string_view::npos, star_n = 0;
  while (ni < name.size()) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      star_p = pi++;
      star_n = ni;
    } else if (pi < pattern.size() && (pattern[pi] == '?' || pattern[pi] == name[ni])) {
      ++pi;
      ++ni;
    } else if (star_p != std::string_view::npos) {
      // Go back to the last "*" and let it take one more byte; an earlier "*" never needs
      // reopening.
      pi = star_p + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && pattern[pi] == '*') ++pi;
  return pi == pattern.size();
}

// Literal components of the base folder must equal; glob components match one component each;
// "**" any number of them, at least one when it ends the pattern.
bool match_components(const std::vector<std::string_view>& pat, std::size_t literal_count, std::size_t pi,
                      const std::vector<std::string_view>& path, std::size_t ci) {
  if (pi == pat.size()) return ci == path.size();
  // Components before literal_count come from the base folder and are compared as they are, so a
  // home folder with "*" in its name is not read as a pattern.
  if (pi >= literal_count && pat[pi] == "**") {
    if (pi + 1 == pat.size()) return ci < path.size();
    for (std::size_t k = ci; k <= path.size(); ++k)
      if (match_components(pat, literal_count, pi + 1, path, k)) return true;
    return false;
  }
  if (ci == path.size()) return false;
  bool ok = pi < literal_count ? pat[pi] == path[ci] : component_matches(pat[pi], path[ci]);
  return ok && match_components(pat, literal_count, pi + 1, path, ci + 1);
}

template <class Pred>
bool any_entry(const std::vector<nlohmann::json>& entries, std::string_view member, Pred pred) {
  for (const nlohmann::json& entry : entries) {
    // An entry without a string under this member matches nothing, in deny and allow lists alike.
    if (!entry.is_object()) continue;
    auto it = entry.find(member);
    if (it == entry.end() || !it->is_string()) continue;
    if (pred(it->template get_ref<const std::string&>())) return true;
  }
  return false;
}

bool scopes_allow(const ServiceScopes& scopes, std::string_view member,
                  const std::function<bool(const std::string&)>& pred) {
  bool allowed = false;
  // The loop goes on after an allow match, since a later scope may still deny.
  for (const CommandScope* scope : scopes.scopes) {
    if (any_entry(scope->deny, member, pred)) return false;
    if (any_entry(scope->allow, member, pred)) allowed = true;
  }
  return allowed;
}

}  // namespace

// Collects the scopes of the grants first, then the service-wide one; a grant without a scope id
// adds nothing. The result holds pointers into set, so set must outlive it and its scope maps must
// stay unchanged meanwhile.
ServiceScopes scopes_for_call(const CapabilitySet& set, std::string_view service,
                              std::span<const CommandGrant* const> grants) {
  ServiceScopes out;
  for (const CommandGrant* grant : grants) {
    if (!grant || !grant->scope_id) continue;
    if (auto it = set.command_scopes.find(*grant->scope_id); it != set.command_scopes.end())
      out.scopes.push_back(&it->second);
  }
  if (auto it = set.global_scopes.find(service); it != set.global_scopes.end()) out.scopes.push_back(&it->second);
  return out;
}

// Works on the text alone, without asking the file system. "/a/./b/../c" becomes "/a/c", and ".."
// at the root is dropped, so "/../a" becomes "/a".
std::optional<std::string> normalize_absolute_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> kept;
  for (std::string_view c : split_components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(c);
  }
  std::string out;
  for (std::string_view c : kept) {
    out.push_back('/');
    out.append(c);
  }
  if (out.empty()) out = "/";
  return out;
}

bool path_pattern_matches(std::string_view pattern, std::string_view normalized_path, const ScopeVariables& vars) {
  std::string_view rest;
  std::optional<std::string> base;
  // The variable must end the pattern or be followed by "/", so "$HOMEX/a" is not read as $HOME
  // with "X/a" after it.
  if (pattern.starts_with(kHomeVariable) && (pattern.size() == kHomeVariable.size() || pattern[kHomeVariable.size()] == '/')) {
    base = normalize_absolute_path(vars.home);
    rest = pattern.substr(kHomeVariable.size());
  } else if (pattern.starts_with(kAppCacheVariable) &&
             (pattern.size() == kAppCacheVariable.size() || pattern[kAppCacheVariable.size()] == '/')) {
    base = normalize_absolute_path(vars.app_cache);
    rest = pattern.substr(kAppCacheVariable.size());
  } else if (pattern.starts_with('/')) {
    base = "/";
    rest = pattern;
  }
  // An unknown variable, or one whose folder is unknown, covers nothing.
  if (!base) return false;

  std::vector<std::string_view> pat = split_components(*base);
  const std::size_t literal_count = pat.size();
  std::vector<std::string_view> tail = split_components(rest);
  for (std::string_view c : tail)
    if (c == "." || c == "..") return false;  // patterns are written without them
  pat.insert(pat.end(), tail.begin(), tail.end());
  return match_components(pat, literal_count, 0, split_components(normalized_path), 0);
}

bool path_allowed(const ServiceScopes& scopes, std::string_view path, const ScopeVariables& vars,
                  const DynamicFsScope* picked) {
  std::optional<std::string> normalized = normalize_absolute_path(path);
  if (!normalized) return false;
  auto covers = [&](const std::string& pattern) { return path_pattern_matches(pattern, *normalized, vars); };
  // Deny entries of all scopes are tested before anything can allow, so a picked path is still
  // refused when an entry denies it.
  for (const CommandScope* scope : scopes.scopes)
    if (any_entry(scope->deny, "path", covers)) return false;
  if (picked && picked->allows(*normalized)) return true;
  for (const CommandScope* scope : scopes.scopes)
    if (any_entry(scope->allow, "path", covers)) return true;
  return false;
}

bool url_allowed(const ServiceScopes& scopes, std::string_view url, std::optional<std::string_view> with_application) {
  // Naming an application refuses the call before the entries are looked at.
  if (with_application) return false;
  return scopes_allow(scopes, "url", [&](const std::string& pattern) { return url_pattern_matches(pattern, url); });
}

bool opener_path_allowed(const ServiceScopes& scopes, std::string_view path, const ScopeVariables& vars,
                         std::optional<std::string_view> with_application) {
  if (with_application) return false;
  return path_allowed(scopes, path, vars);
}

}  // namespace zorvi::context
