#pragma once
// What a connection attempt needs of the application, so that the flows run against fakes too:
// the accounts state (the bearer token), the registry of cancellable attempts, the clock of its
// waits, the platform's URL opener, bringing the main window forward, and a way to leave a
// background task running after the command has answered.
#include <expected>
#include <functional>
#include <string>

#include "accounts/accounts_state.h"
#include "accounts/pending_connections.h"
#include "base/co.h"
#include "base/crypto.h"
#include "base/time.h"

namespace zorvi::accounts {

struct ConnectionEnvironment {
  AccountsState* accounts = nullptr;
  PendingConnections* registry = nullptr;
  base::Clock* clock = nullptr;
  // The sentence "Couldn't open the browser: " and the opener's text when it fails.
  std::function<base::Awaitable<std::expected<void, std::string>>(std::string url)> open_page;
  std::function<void()> focus_main_window;
  std::function<void(base::Awaitable<void>)> start_background;
  base::RandomSource random = base::secure_random_bytes;  // the state tokens
};

}  // namespace zorvi::accounts
