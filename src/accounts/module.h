#pragma once
// Sign-in, sessions and tool connections: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

// Each command of this module, once: its kind and the name of its handler in zorvi::commands.
#define ZORVI_ACCOUNTS_COMMANDS(X)   \
  X(SYNC, cancel_oauth_sign_in)      \
  X(SYNC, unifiedto_cancel_connect)  \
  X(ASYNC, get_stored_email)         \
  X(ASYNC, get_stored_api_key)       \
  X(ASYNC, get_stored_session)       \
  X(ASYNC, get_stored_profile)       \
  X(ASYNC, verify_session)           \
  X(ASYNC, refresh_profile)          \
  X(ASYNC, auth_send_otp)            \
  X(ASYNC, auth_login)               \
  X(ASYNC, auth_request_magic_link)  \
  X(ASYNC, auth_magic_link)          \
  X(ASYNC, apple_sign_in)            \
  X(ASYNC, google_sign_in)           \
  X(ASYNC, microsoft_sign_in)        \
  X(ASYNC, sso_sign_in)              \
  X(ASYNC, sso_discover)             \
  X(ASYNC, auth_register_session)    \
  X(ASYNC, auth_sign_out)            \
  X(ASYNC, auth_abort_login)         \
  X(ASYNC, unifiedto_connect)        \
  X(ASYNC, custom_mcp_oauth_connect)

ZORVI_DECLARE_COMMANDS(ZORVI_ACCOUNTS_COMMANDS)

namespace zorvi::accounts {

// Registers the accounts state: the backend's credential store and the account folder.
std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{ZORVI_ACCOUNTS_COMMANDS(ZORVI_COMMAND_ENTRY)};

inline constexpr platform::Module kModule{"accounts", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::accounts
