#include "base/tls_provider.h"

#include <mutex>

#include "base/openssl_library.h"

namespace zorvi::base {

bool install_tls_provider() {
  static std::once_flag once;
  bool loaded = false;
  std::call_once(once, [&loaded] {
    const OpenSsl* ssl = load_openssl();
    if (ssl == nullptr) return;
    ssl->OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // A configuration may have made another provider the default (FIPS, say); that one stays.
    if (ssl->OSSL_PROVIDER_available(nullptr, "default") || ssl->OSSL_PROVIDER_available(nullptr, "fips")) return;
    loaded = ssl->OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  });
  return loaded;
}

}  // namespace zorvi::base
