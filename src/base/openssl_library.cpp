/*
 * Binds libcrypto and libssl into one function table on first use and keeps the table and any
 * error text for the rest of the process; the three accessors all read that one result.
 */
#include "base/openssl_library.h"

#include "base/shared_library.h"

namespace zorvi::base {

namespace {

struct Loaded {
  SharedLibrary crypto{"libcrypto.so.3"};
  SharedLibrary ssl{"libssl.so.3"};
  OpenSsl functions{};
  std::string error;

  Loaded() {
    {
      SharedLibrary& library = crypto;
      ZORVI_LIBCRYPTO_FUNCTIONS(ZORVI_LIBRARY_BIND)
    }
    {
      SharedLibrary& library = ssl;
      ZORVI_LIBSSL_FUNCTIONS(ZORVI_LIBRARY_BIND)
    }
    if (!crypto.ok()) error = crypto.error();
    else if (!ssl.ok()) error = ssl.error();
  }
};

const Loaded& loaded() {
  // Never deleted, so code that runs during static destruction can still call through the table.
  static const Loaded* once = new Loaded();
  return *once;
}

}  // namespace

const OpenSsl* load_openssl() { return loaded().error.empty() ? &loaded().functions : nullptr; }

const std::string& openssl_load_error() { return loaded().error; }

const OpenSsl& openssl() {
  if (!loaded().error.empty()) missing_library(loaded().error);
  return loaded().functions;
}

}  // namespace zorvi::base
