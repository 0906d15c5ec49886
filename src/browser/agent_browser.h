#pragma once
// Single agent-browser runs for the front end: any argument list, and the credential vault. The
// vault's password reaches agent-browser only on its standard input.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "browser/engine_install.h"
#include "browser/node_runtime.h"

namespace zorvi::browser {

inline constexpr std::string_view kRunFailed = "Failed to run agent-browser: {}";
inline constexpr std::string_view kRunTimedOut = "agent-browser command timed out after 120s";
inline constexpr std::string_view kAuthTimedOut = "agent-browser auth command timed out after 60s";
inline constexpr std::string_view kWritePasswordFailed = "Failed to write password to agent-browser: {}";
inline constexpr std::string_view kExitedWith = "agent-browser exited {}: {}";
inline constexpr std::string_view kProfileNameRequired = "A profile name is required.";

// Runs agent-browser with `args`, marked as ours, within the run limit; gives its standard output.
boost::asio::awaitable<std::expected<std::string, std::string>> run_agent_browser(const BrowserFolders& folders,
                                                                                 const ChildLimits& limits,
                                                                                 std::vector<std::string> args);

// auth save NAME --url URL --username USER --password-stdin, the password written as it is (no
// line end) and the input closed; the write and the wait share the auth limit.
boost::asio::awaitable<std::expected<void, std::string>> save_vault_login(const BrowserFolders& folders,
                                                                         const ChildLimits& limits, std::string name,
                                                                         std::string url, std::string username,
                                                                         const std::string& password);

// True when the name is empty or only white space.
bool is_blank_profile_name(std::string_view name);

}  // namespace zorvi::browser
