/*
 * Matches a path against a call's scopes twice, as written and with links followed.
 * scope_variables supplies the folders, and allowed_where_it_leads runs the caller's test on both
 * forms.
 */
#include "platform/builtins/scoped_paths.h"

#include <filesystem>
#include <system_error>

#include "context/app_context.h"

namespace zorvi::platform {

namespace fs = std::filesystem;

context::ServiceScopes call_scopes(const BuiltinCall& call) {
  return context::scopes_for_call(call.app.context().capabilities, call.service, call.grants);
}

context::ScopeVariables scope_variables(const App& app) {
  context::ScopeVariables vars;
  // Without a path service, or when a lookup fails, the folder stays empty.
  if (auto* paths = app.services().paths) {
    if (auto h = paths->home_dir()) vars.home = h->string();
    if (auto c = paths->app_cache_dir()) vars.app_cache = c->string();
  }
  return vars;
}

bool allowed_where_it_leads(std::string_view path, const context::ScopeVariables& vars,
                            const std::function<bool(std::string_view, const context::ScopeVariables&)>& allowed) {
  if (!allowed(path, vars)) return false;
  std::error_code ec;
  // Accepts a path whose last parts do not exist yet, so a file about to be created can be
  // checked.
  auto real = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  auto real_folder = [](const std::string& folder) {
    std::error_code folder_ec;
    auto r = fs::weakly_canonical(folder, folder_ec);
    return folder_ec ? folder : r.string();
  };
  // With home /home/u linked to /data/u, /home/u/a resolves to /data/u/a, which only the resolved
  // home covers.
  context::ScopeVariables real_vars{real_folder(vars.home), real_folder(vars.app_cache)};
  return allowed(real.string(), real_vars) || allowed(real.string(), vars);
}

}  // namespace zorvi::platform
