#pragma once
// How the command channel admits or refuses one call from a page, once the invocation key has
// been checked and the calling page's origin classified.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/capability_set.h"

namespace zorvi::context {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";
// The channel's own command by which a page collects what a command streamed to it.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__zorvi_channel__|fetch";
// {} is the full name as called.
inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";

struct BuiltinName {
  std::string_view service;  // before the first "|"; the whole rest without one
  std::string_view command;  // up to the next "|" or the end; empty without a "|"
  bool operator==(const BuiltinName&) const = default;
};

// Nothing for a name without the "plugin:" prefix (an application command).
std::optional<BuiltinName> parse_builtin_command(std::string_view name);

namespace decision {
struct ApplicationCommand {};
struct ChannelFetch {};
struct Builtin {
  std::string service;
  std::string command;
  std::vector<const CommandGrant*> grants;  // those that admitted the call, in table order
};
struct Refused {
  std::string message;
};
}  // namespace decision

using CallDecision =
    std::variant<decision::ApplicationCommand, decision::ChannelFetch, decision::Builtin, decision::Refused>;

CallDecision decide_call(const CapabilitySet& set, std::string_view name, std::string_view window_label,
                         std::string_view webview_label, const CallOrigin& origin);

}  // namespace zorvi::context
