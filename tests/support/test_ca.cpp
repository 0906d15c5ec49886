/*
 * Builds X.509 certificates in memory with OpenSSL. The constructor makes a self-signed root, and
 * issue() signs server certificates with that root's key. Both take the same path: new_key,
 * new_cert, add_extension, X509_sign, to_pem. Signing follows the last extension because the
 * signature covers them all. The root's key and certificate stay in Impl, while an issued pair is
 * handed out as PEM and not kept.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace zorvi::testsupport {
namespace {

// These deleters let unique_ptr free OpenSSL objects when a later check() throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

// `value` uses OpenSSL's config syntax. The context supplies the certificates it refers to: "hash"
// digests the key of `cert`, so that key must be set already, and "keyid" reads the subject key
// identifier of `issuer`.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "bad extension");
  bool added = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so ours is freed before the check can throw.
  X509_EXTENSION_free(ext);
  check(added, "cannot add extension");
}

// Subject, validity, serial and key; the issuer's name when there is one, else its own.
Cert new_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "out of memory");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "no random serial");
  // A first byte of 0xff becomes 0x7f, which keeps the number below 2^127 and its encoding within
  // 16 bytes.
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "bad serial");
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Both offsets count from now, so the whole span is seven days and one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // The name is copied, so a self-signed certificate needs its CN entry added before this call.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  check(X509_set_pubkey(cert.get(), key) == 1, "cannot set key");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "cannot write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, which has no terminator; the string copies it by
  // length before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted and needs no passphrase.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "cannot write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestCertificateAuthority::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(std::string common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(common_name, impl_->key.get(), nullptr);
  X509* ca = impl_->cert.get();
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The "keyid:always" in issue() takes its value from this extension and fails without it.
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, impl_->key.get(), EVP_sha256()) > 0, "cannot sign the CA");
  impl_->pem = to_pem(ca);
}

// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::cert_pem() const { return impl_->pem; }

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses) const {
  Key key = new_key();
  std::string common_name = !dns_names.empty() ? dns_names.front() : !ip_addresses.empty() ? ip_addresses.front() : "localhost";
  Cert cert = new_cert(common_name, key.get(), impl_->cert.get());
  X509* issuer = impl_->cert.get();
  std::string sans;
  for (const auto& name : dns_names) sans += (sans.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ip_addresses) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  // With both lists empty, the certificate carries no alternative names.
  if (!sans.empty()) add_extension(cert.get(), issuer, NID_subject_alt_name, sans);
  check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "cannot sign the certificate");
  return TlsIdentity{to_pem(cert.get()), to_pem(key.get())};
}

bool TestCertificateAuthority::write_cert_pem(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << impl_->pem;
  // Closing flushes the buffer, so a late write error shows in the stream state tested next.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace zorvi::testsupport
