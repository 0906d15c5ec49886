#pragma once
// A certificate authority made in process for one test, so TLS fakes can stand in for outside
// hosts: it issues server certificates for the hostnames a test uses, and its own certificate is
// the trust root the client is given (ZORVI_TEST_CA_FILE).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorvi::testsupport {

// A server's certificate and private key, both PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  // A fresh P-256 key and a self-signed CA certificate valid from an hour ago for a week.
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestCertificateAuthority(std::string common_name = "Zorvi Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& cert_pem() const;

  // A server certificate (serverAuth) for these DNS names and IP addresses, signed by this CA.
  TlsIdentity issue(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

  // Writes cert_pem() to `path`; false when the file cannot be written.
  bool write_cert_pem(const std::filesystem::path& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvi::testsupport
