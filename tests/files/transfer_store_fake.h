#pragma once
// One TLS fake of the transfer store for the whole test process: the HTTP client reads its test
// hooks once, so every host goes to this fake from the first test on, child processes included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace zorvi::files::testing {

inline constexpr const char* kRegionalHost = "s3.eu-west-1.amazonaws.com";
inline constexpr const char* kObjectPath = "/kandro-zorvi-transfers/device-transfers/u1/report.bin";

// One TLS fake for every host, started before the first test.
class TransferStoreFake : public ::testing::Environment {
 public:
  static testsupport::FakeHttpServer& server() { return *server_; }
  void SetUp() override {
    static testsupport::TestCertificateAuthority ca;
    dir_ = std::make_unique<testsupport::TempDir>();
    auto ca_file = dir_->path() / "ca.pem";
    ASSERT_TRUE(ca.write_cert_pem(ca_file));
    testsupport::FakeServerOptions options;
    options.tls = ca.issue({kRegionalHost, "s3.amazonaws.com"});
    server_ = std::make_unique<testsupport::FakeHttpServer>(options);
    ASSERT_TRUE(server_->start());
    ::setenv("ZORVI_TEST_CONNECT_TO", ("::127.0.0.1:" + std::to_string(server_->port())).c_str(), 1);
    ::setenv("ZORVI_TEST_CA_FILE", ca_file.c_str(), 1);
  }
  void TearDown() override { server_.reset(); }

 private:
  static inline std::unique_ptr<testsupport::FakeHttpServer> server_;
  std::unique_ptr<testsupport::TempDir> dir_;
};
// An inline variable: registered once, however many test files include this.
[[maybe_unused]] inline ::testing::Environment* const kTransferStoreFake =
    ::testing::AddGlobalTestEnvironment(new TransferStoreFake);

}  // namespace zorvi::files::testing
