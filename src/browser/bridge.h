#pragma once
// The bridge child: one long-lived node running the bridge script with the agent's credentials in
// its environment. Start, refresh, stop, the exit stop, the queries and the device-control pause.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/child_process.h"

namespace zorvi::browser {

inline constexpr std::string_view kDevicePaused = "Device control is paused. Resume it to start the browser.";
inline constexpr std::string_view kScriptNotFound = "bridge script not found at {}";
inline constexpr std::string_view kRuntimeStartFailed = "Couldn't start the Computer Control runtime: {}";
inline constexpr std::string_view kAgentIdUnpassable =
    "The agent id holds a NUL character and cannot be given to the browser bridge.";
inline constexpr std::string_view kApiKeyUnpassable =
    "The API key holds a NUL character and cannot be given to the browser bridge.";
inline constexpr std::string_view kSlotPoisonedAtStart = "bridge state lock poisoned; bridge not started";
inline constexpr std::string_view kSlotPoisoned = "bridge state lock poisoned";
inline constexpr std::string_view kSignedOutDuringStart = "You signed out while the browser was starting.";
inline constexpr std::string_view kClosingDuringStart = "The browser was not started because the app is closing.";
inline constexpr std::string_view kServerUrlVariable = "ZORVI_SERVER_URL";
inline constexpr std::string_view kBridgeOwnerVariable = "ZORVI_AGENT_BROWSER_OWNER";
inline constexpr std::string_view kBridgeSocketDirVariable = "ZORVI_AGENT_BROWSER_SOCKET_DIR";

boost::asio::awaitable<std::expected<void, std::string>> start_browser_bridge(platform::App& app, std::string agent_id,
                                                                             std::string api_key, bool dev);
// True when a running child was restarted with its own agent id, key and flag; false when there
// was none to restart.
boost::asio::awaitable<std::expected<bool, std::string>> refresh_browser_bridge(platform::App& app);
boost::asio::awaitable<void> stop_browser_bridge();
// For the accounts subsystem's sign-out: no start or refresh begun before it spawns a child, then
// the bridge stops. The signed-out account's key never runs again.
boost::asio::awaitable<void> stop_browser_bridge_for_sign_out();
// The caller holds the operation lock: kill, at most 3 s for the exit, then the reaper pass.
boost::asio::awaitable<void> shutdown_bridge_process();
// Blocks the calling thread: waits for the operation lock at most 5 s, then ends an install or
// start in progress, and stops the bridge. Safe to call again.
void shutdown_browser_bridge_at_exit();

bool is_device_paused();
void set_device_paused(bool paused);
bool bridge_is_running();
std::string bridge_agent_id();

// What the server address of the child is: ZORVI_SERVER_URL when it may be used, else the API base.
std::string bridge_server_url(bool dev);

// Steps 11 to 14 of the child's environment: the agent-browser marks removed, the owner and run
// folder given under the bridge's own names.
std::expected<void, std::string> apply_bridge_env(platform::ChildCommand& command, platform::App& app);

}  // namespace zorvi::browser
