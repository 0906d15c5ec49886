// Libraries opened on first use: what a missing library or function reports, and the TLS
// provider that the HTTP client installs with them.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "base/shared_library.h"
#include "base/tls_provider.h"

namespace zorvi::base {
namespace {

TEST(SharedLibraryTest, ReportsAMissingLibraryOrFunctionByName) {
  struct Case {
    const char* soname;
    const char* function;
    std::string error_prefix;  // empty: opens and binds
  };
  const Case cases[] = {
      {"libzorvi-no-such-library.so.9", "strlen", "libzorvi-no-such-library.so.9 could not be loaded: "},
      {"libc.so.6", "zorvi_no_such_function", "libc.so.6 has no zorvi_no_such_function"},
      {"libc.so.6", "strlen", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname + std::string(" ") + c.function);
    SharedLibrary library(c.soname);
    decltype(&::strlen) slot = nullptr;
    library.bind(c.function, slot);
    EXPECT_EQ(library.ok(), c.error_prefix.empty());
    EXPECT_EQ(library.error().substr(0, c.error_prefix.size()), c.error_prefix);
    if (c.error_prefix.empty()) {
      ASSERT_NE(slot, nullptr);
      EXPECT_EQ(slot("four"), 4u);
    } else {
      EXPECT_EQ(slot, nullptr);
    }
  }
}

TEST(TlsProviderTest, IsInstalledOnceAndWorks) {
  install_tls_provider();
  EXPECT_FALSE(install_tls_provider()) << "a second call never installs another";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace zorvi::base
