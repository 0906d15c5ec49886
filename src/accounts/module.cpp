/*
 * Creates the shared AccountsState and hands it to the app's state registry. The registration
 * result is discarded, so install_states has no error return.
 */
#include "accounts/module.h"

#include "accounts/account_files.h"
#include "accounts/accounts_state.h"
#include "platform/credential_store.h"

namespace zorvi::accounts {

std::expected<void, std::string> install_states(platform::App& app) {
  (void)app.state().manage(std::make_shared<AccountsState>(app.services().credentials,
                                                           AccountFiles(default_account_folder())));
  return {};
}

}  // namespace zorvi::accounts
