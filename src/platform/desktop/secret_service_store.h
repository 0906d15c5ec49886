#pragma once
// The desktop credential store: the Secret Service (GNOME Keyring, KWallet, KeePassXC...) over
// D-Bus through libsecret.
#include <memory>

#include "platform/credential_store.h"

namespace zorvi::platform::desktop {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace zorvi::platform::desktop
