#pragma once
// OpenSSL, loaded on first use: nothing a start-up does before its first answer needs it, and
// loading it (with the TLS library the HTTP stack brings) costs milliseconds.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "base/shared_library.h"

namespace zorvi::base {

#define ZORVI_LIBCRYPTO_FUNCTIONS(X)                                                                  \
  X(EVP_Digest) X(EVP_sha256) X(EVP_blake2b512) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free)                  \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) X(EVP_PKEY_new_raw_public_key)       \
  X(EVP_PKEY_free) X(EVP_DigestVerifyInit) X(EVP_DigestVerify) X(RAND_bytes) X(OSSL_PROVIDER_available) \
  X(OSSL_PROVIDER_load) X(X509_STORE_new) X(X509_STORE_free) X(X509_STORE_up_ref) X(X509_STORE_load_file)   \
  X(X509_STORE_load_path) X(X509_STORE_set_flags) X(X509_STORE_get0_objects) X(OPENSSL_sk_num)

#define ZORVI_LIBSSL_FUNCTIONS(X) X(OPENSSL_init_ssl) X(SSL_CTX_set_cert_store)

struct OpenSsl {
  ZORVI_LIBCRYPTO_FUNCTIONS(ZORVI_LIBRARY_SLOT)
  ZORVI_LIBSSL_FUNCTIONS(ZORVI_LIBRARY_SLOT)
};

// Loads libcrypto and libssl once; null when either or one of their functions is missing, with
// the reason in `openssl_load_error()`. Safe from any thread.
const OpenSsl* load_openssl();
const std::string& openssl_load_error();

// The loaded library; a process without one cannot verify or digest anything, so it stops.
const OpenSsl& openssl();

}  // namespace zorvi::base
