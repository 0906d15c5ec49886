#pragma once
// Paths checked against a service's scopes both as written and where their links lead, so that
// a link inside a scope cannot reach outside it.
#include <functional>
#include <string>
#include <string_view>

#include "context/scope_check.h"
#include "platform/builtins/builtin_call.h"

namespace zorvi::platform {

context::ServiceScopes call_scopes(const BuiltinCall& call);
context::ScopeVariables scope_variables(const App& app);

// `allowed(path, vars)` decides one form of the path; the path passes when its written form
// passes and its resolved form (links followed) passes with the folders' written or resolved
// forms.
bool allowed_where_it_leads(std::string_view path, const context::ScopeVariables& vars,
                            const std::function<bool(std::string_view, const context::ScopeVariables&)>& allowed);

}  // namespace zorvi::platform
