#pragma once
// Which window may call which of the shell services' built-in commands ("plugin:<service>|<command>"),
// and the scopes that narrow the paths and URLs of the file-system and opener commands.
// Built once with the application context; read-only afterwards, so any thread may read it.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/label_glob.h"

namespace zorvi::context {

// The origin of one call: a page the shell serves itself, or any other page with its URL.
struct CallOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // the calling page, for remote calls

  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string page_url) { return {Kind::Remote, std::move(page_url)}; }
  bool is_local() const { return kind == Kind::Local; }
  bool operator==(const CallOrigin&) const = default;
};

// Which calls a grant is for: local pages, or remote pages whose URL matches a pattern ("*" runs).
struct GrantOrigin {
  CallOrigin::Kind kind = CallOrigin::Kind::Local;
  std::string url_pattern;
  bool operator==(const GrantOrigin&) const = default;
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  GrantOrigin origin;
  bool operator==(const CommandGrant&) const = default;
};

// Allow and deny entries: JSON objects with one member, "path" or "url".
struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const CommandScope&) const = default;
};

using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CapabilitySet {
  CommandGrants allowed;  // by full name, ordered by its bytes
  CommandGrants denied;   // refused whatever the grants say
  std::map<std::uint64_t, CommandScope> command_scopes;
  std::map<std::string, CommandScope, std::less<>> global_scopes;  // by service name
  // While false, the application's own commands from local pages do not consult the set.
  bool application_commands = false;

  bool operator==(const CapabilitySet&) const = default;
};

// The capability labels, in the order their grants stand in.
inline constexpr std::string_view kMainCapability = "main";
inline constexpr std::string_view kLauncherCapability = "launcher";
inline constexpr std::string_view kMeetingPromptCapability = "meeting-prompt";
inline constexpr std::string_view kRecorderPillCapability = "recorder-pill";
inline constexpr std::string_view kReminderCapability = "reminder-*";

// The set of this application, from constant data.
std::expected<CapabilitySet, std::string> build_capability_set();

// The grants of `name` (the full name as called) that admit the call, in table order; empty when
// none does.
std::vector<const CommandGrant*> resolve_command_access(const CapabilitySet& set, std::string_view name,
                                                        std::string_view window_label,
                                                        std::string_view webview_label, const CallOrigin& origin);

// "*" matches any run of characters, "/" included; every other character matches itself.
bool url_pattern_matches(std::string_view pattern, std::string_view url) noexcept;

}  // namespace zorvi::context
