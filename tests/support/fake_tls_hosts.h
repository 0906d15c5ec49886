#pragma once
// Scripted TLS servers standing in for outside hosts, and the HTTP client's test hooks that lead
// to them: a certificate authority made for the test run, whose certificate file the client
// trusts (ZORVI_TEST_CA_FILE), and the connect-to entries that send each host to its fake
// (ZORVI_TEST_CONNECT_TO). The client reads the hooks once, before its first transfer, so they are
// installed before any client exists; a headless child inherits them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace zorvi::testsupport {

class FakeTlsHosts {
 public:
  FakeTlsHosts();  // throws std::runtime_error when the CA's certificate cannot be written
  ~FakeTlsHosts();
  FakeTlsHosts(const FakeTlsHosts&) = delete;
  FakeTlsHosts& operator=(const FakeTlsHosts&) = delete;

  const TestCertificateAuthority& ca() const { return *ca_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // A started HTTPS fake whose certificate names `hosts`; throws std::runtime_error when it cannot
  // start. Nothing leads to it until lead() says so.
  FakeHttpServer& serve(const std::vector<std::string>& hosts, FakeServerOptions options = {});
  // A started plain-HTTP fake.
  FakeHttpServer& serve_plain();

  // Connect-to entries, tried in the order given: `host`:`port` goes to 127.0.0.1:`to`, and
  // lead_all sends every host and port there (so it comes after the entries for single hosts).
  void lead(const std::string& host, int port, std::uint16_t to);
  void lead_all(std::uint16_t to);
  std::string connect_to() const;  // the entries, comma-separated

  // Sets both hooks for this process and the children it starts.
  void install() const;
  // Ends every fake's threads, so none is inside OpenSSL when its exit handler frees it.
  void stop();
  // Removes the CA's file and folder: the hosts of a whole test program are never destroyed, and
  // every test runs as a program of its own.
  void remove_files();

 private:
  std::unique_ptr<TestCertificateAuthority> ca_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::vector<std::unique_ptr<FakeHttpServer>> servers_;
  std::vector<std::string> entries_;
};

// Installs the hooks of `hosts` before the first test and stops its fakes after the last:
// register one with ::testing::AddGlobalTestEnvironment.
class FakeTlsEnvironment : public ::testing::Environment {
 public:
  explicit FakeTlsEnvironment(std::function<FakeTlsHosts&()> hosts) : hosts_(std::move(hosts)) {}
  void SetUp() override { hosts_().install(); }
  void TearDown() override {
    hosts_().stop();
    hosts_().remove_files();
  }

 private:
  std::function<FakeTlsHosts&()> hosts_;
};

}  // namespace zorvi::testsupport
