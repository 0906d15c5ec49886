#pragma once
// Ties a release operation to the account signed in now and, for alpha, asks the maker's API
// whether the account's workspace may receive alpha releases.
#include <expected>
#include <string>
#include <string_view>

#include "accounts/accounts_state.h"
#include "base/co.h"

namespace zorvi::releases {

inline constexpr std::string_view kAnotherAccount = "Release operation belongs to another account";
inline constexpr std::string_view kAlphaNotVerified = "Alpha access was not verified";
inline constexpr std::string_view kReleaseAccessPath = "/admin/me/workspace-release-access";

struct Access {
  bool eligible = false;
  std::string mode;
};

std::expected<Access, std::string> parse_access(std::string_view text);
bool access_grants_alpha(const Access& access);

// The account check and, for alpha, the server's answer, once the session's uid and token are
// known.
base::Awaitable<std::expected<void, std::string>> verify_access_for_session(std::string uid, std::string id_token,
                                                                            std::string expected_uid, bool dev,
                                                                            bool alpha);

// Takes the session through the session lock (released before any request).
base::Awaitable<std::expected<void, std::string>> verify_release_access(accounts::AccountsState& accounts,
                                                                        std::string expected_uid, bool dev,
                                                                        bool alpha);

}  // namespace zorvi::releases
