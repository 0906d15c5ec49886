#pragma once
// How a service narrows a path or URL argument by the scopes of the grants that admitted the call.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/capability_set.h"

namespace zorvi::context {

class DynamicFsScope;

// The folders the path patterns' variables stand for: "$HOME" and "$APPCACHE".
struct ScopeVariables {
  std::string home;
  std::string app_cache;
};

// The command scopes of the admitting grants, then the service's global scope.
struct ServiceScopes {
  std::vector<const CommandScope*> scopes;
};

ServiceScopes scopes_for_call(const CapabilitySet& set, std::string_view service,
                              std::span<const CommandGrant* const> grants);

// Lexical normal form of an absolute path: no empty or "." components, ".." taken back (never
// above the root), no trailing "/". Nothing for a relative or empty path.
std::optional<std::string> normalize_absolute_path(std::string_view path);

// True when the path pattern ("$HOME", "$APPCACHE/recordings/*", ".../**" or an absolute path)
// covers the already normalised path. A final "/*" covers direct entries only, a final "/**"
// every entry at any depth; the folder itself only when the pattern ends at its name.
bool path_pattern_matches(std::string_view pattern, std::string_view normalized_path, const ScopeVariables& vars);

// A path argument: allowed by a "path" allow entry of the scopes (or by the user's picks, when
// given) and denied by no "path" deny entry. The path is normalised first, so ".." cannot climb
// out of an allowed folder.
bool path_allowed(const ServiceScopes& scopes, std::string_view path, const ScopeVariables& vars,
                  const DynamicFsScope* picked = nullptr);

// A URL argument, against the "url" entries. No entry names an application, so a call that
// asks for one to open the URL or path with is refused.
bool url_allowed(const ServiceScopes& scopes, std::string_view url,
                 std::optional<std::string_view> with_application = std::nullopt);
bool opener_path_allowed(const ServiceScopes& scopes, std::string_view path, const ScopeVariables& vars,
                         std::optional<std::string_view> with_application = std::nullopt);

}  // namespace zorvi::context
