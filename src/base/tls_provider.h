#pragma once

namespace zorvi::base {

// Makes OpenSSL 3 (standing in for the designed provider) ready for every TLS connection, once
// per process; the HTTP client calls it before its first transfer, which is when OpenSSL is
// loaded. A provider that is already available as the default is kept, not replaced; the result
// tells whether this call loaded one.
bool install_tls_provider();

}  // namespace zorvi::base
