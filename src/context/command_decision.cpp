/*
 * Splits a called name into service and command, then settles the call in a fixed order: the cases
 * that need no grant first, then a lookup of grants, where finding none means refusal.
 */
#include "context/command_decision.h"

#include "base/strcat.h"

namespace zorvi::context {

std::optional<BuiltinName> parse_builtin_command(std::string_view name) {
  if (!name.starts_with(kBuiltinPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kBuiltinPrefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return BuiltinName{rest, {}};
  // Text past a second "|" is dropped: "plugin:fs|read|x" gives service "fs" and command "read".
  std::string_view after = rest.substr(bar + 1);
  return BuiltinName{rest.substr(0, bar), after.substr(0, after.find('|'))};
}

CallDecision decide_call(const CapabilitySet& set, std::string_view name, std::string_view window_label,
                         std::string_view webview_label, const CallOrigin& origin) {
  std::optional<BuiltinName> builtin = parse_builtin_command(name);
  if (!builtin && origin.is_local() && !set.application_commands) return decision::ApplicationCommand{};
  // Has to come before the grant lookup, so that this command needs no grant.
  if (name == kChannelFetchCommand) return decision::ChannelFetch{};

  std::vector<const CommandGrant*> grants = resolve_command_access(set, name, window_label, webview_label, origin);
  if (grants.empty()) return decision::Refused{base::fmt(kNotAllowedByAcl, name)};
  if (!builtin) return decision::ApplicationCommand{};
  // The parsed views borrow from name, so the decision takes copies.
  return decision::Builtin{std::string(builtin->service), std::string(builtin->command), std::move(grants)};
}

}  // namespace zorvi::context
