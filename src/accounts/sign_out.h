#pragma once
// Signing out: the local part under the session lock, and the detached job that stops the
// browser bridge and ends the session at the server, retrying on a fixed schedule until a new
// sign-in completes.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accounts/accounts_state.h"
#include "accounts/native_session.h"
#include "base/co.h"
#include "base/time.h"

namespace zorvi::accounts {

inline constexpr std::array<std::chrono::seconds, 6> kLogoutRetryDelays{
    std::chrono::seconds(0),  std::chrono::seconds(5),  std::chrono::seconds(15),
    std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120)};
inline constexpr std::chrono::seconds kLogoutRequestLimit{5};

// How a sign-out stops the agent browser bridge. The bridge's module registers it as a state;
// without one there is no bridge to stop.
struct BrowserBridgeStop {
  std::function<base::Awaitable<void>()> stop;
};

// Does the stored session belong to what the front end named? An empty key names nothing.
bool session_matches_token(const std::optional<std::string>& uid, const std::optional<std::string>& key,
                           const std::optional<NativeSession>& stored);

struct SignOutJob {
  std::optional<NativeSession> session;
  std::uint64_t generation = 0;
  bool dev = false;
  bool all = false;
};

base::Awaitable<void> background_sign_out(std::shared_ptr<AccountsState> state,
                                          std::shared_ptr<BrowserBridgeStop> bridge, SignOutJob job,
                                          base::Clock& clock);

}  // namespace zorvi::accounts
