#pragma once
// Sign-in, sessions and tool connections: the commands this module serves and its hooks.
#include <array>

#include "platform/command_module.h"

namespace zorvi::commands {

ZORVI_SYNC_COMMAND(cancel_oauth_sign_in);
ZORVI_SYNC_COMMAND(unifiedto_cancel_connect);
ZORVI_ASYNC_COMMAND(get_stored_email);
ZORVI_ASYNC_COMMAND(get_stored_api_key);
ZORVI_ASYNC_COMMAND(get_stored_session);
ZORVI_ASYNC_COMMAND(get_stored_profile);
ZORVI_ASYNC_COMMAND(verify_session);
ZORVI_ASYNC_COMMAND(refresh_profile);
ZORVI_ASYNC_COMMAND(auth_send_otp);
ZORVI_ASYNC_COMMAND(auth_login);
ZORVI_ASYNC_COMMAND(auth_request_magic_link);
ZORVI_ASYNC_COMMAND(auth_magic_link);
ZORVI_ASYNC_COMMAND(apple_sign_in);
ZORVI_ASYNC_COMMAND(google_sign_in);
ZORVI_ASYNC_COMMAND(microsoft_sign_in);
ZORVI_ASYNC_COMMAND(sso_sign_in);
ZORVI_ASYNC_COMMAND(sso_discover);
ZORVI_ASYNC_COMMAND(auth_register_session);
ZORVI_ASYNC_COMMAND(auth_sign_out);
ZORVI_ASYNC_COMMAND(auth_abort_login);
ZORVI_ASYNC_COMMAND(unifiedto_connect);
ZORVI_ASYNC_COMMAND(custom_mcp_oauth_connect);

}  // namespace zorvi::commands

namespace zorvi::accounts {

// Registers the accounts state: the backend's credential store and the account folder.
std::expected<void, std::string> install_states(platform::App& app);

inline constexpr std::array kCommands{
    ZORVI_SYNC_ENTRY(cancel_oauth_sign_in),
    ZORVI_SYNC_ENTRY(unifiedto_cancel_connect),
    ZORVI_ASYNC_ENTRY(get_stored_email),
    ZORVI_ASYNC_ENTRY(get_stored_api_key),
    ZORVI_ASYNC_ENTRY(get_stored_session),
    ZORVI_ASYNC_ENTRY(get_stored_profile),
    ZORVI_ASYNC_ENTRY(verify_session),
    ZORVI_ASYNC_ENTRY(refresh_profile),
    ZORVI_ASYNC_ENTRY(auth_send_otp),
    ZORVI_ASYNC_ENTRY(auth_login),
    ZORVI_ASYNC_ENTRY(auth_request_magic_link),
    ZORVI_ASYNC_ENTRY(auth_magic_link),
    ZORVI_ASYNC_ENTRY(apple_sign_in),
    ZORVI_ASYNC_ENTRY(google_sign_in),
    ZORVI_ASYNC_ENTRY(microsoft_sign_in),
    ZORVI_ASYNC_ENTRY(sso_sign_in),
    ZORVI_ASYNC_ENTRY(sso_discover),
    ZORVI_ASYNC_ENTRY(auth_register_session),
    ZORVI_ASYNC_ENTRY(auth_sign_out),
    ZORVI_ASYNC_ENTRY(auth_abort_login),
    ZORVI_ASYNC_ENTRY(unifiedto_connect),
    ZORVI_ASYNC_ENTRY(custom_mcp_oauth_connect),
};

inline constexpr platform::Module kModule{"accounts", kCommands, {.install_states = &install_states}};

}  // namespace zorvi::accounts
