#pragma once
// One TLS fake of the transfer store for the whole test process: the HTTP client reads its test
// hooks once, so every host goes to this fake from the first test on, child processes included.
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_http_server.h"
#include "support/fake_tls_hosts.h"

namespace zorvi::files::testing {

inline constexpr const char* kRegionalHost = "s3.eu-west-1.amazonaws.com";
inline constexpr const char* kObjectPath = "/kandro-zorvi-transfers/device-transfers/u1/report.bin";

// One TLS fake for every host, started before the first test.
class TransferStoreFake : public ::testing::Environment {
 public:
  static testsupport::FakeHttpServer& server() { return *server_; }
  void SetUp() override {
    hosts_ = std::make_unique<testsupport::FakeTlsHosts>();
    server_ = &hosts_->serve({kRegionalHost, "s3.amazonaws.com"});
    hosts_->lead_all(server_->port());
    hosts_->install();
  }
  void TearDown() override { hosts_.reset(); }

 private:
  static inline testsupport::FakeHttpServer* server_ = nullptr;
  std::unique_ptr<testsupport::FakeTlsHosts> hosts_;
};
// An inline variable: registered once, however many test files include this.
[[maybe_unused]] inline ::testing::Environment* const kTransferStoreFake =
    ::testing::AddGlobalTestEnvironment(new TransferStoreFake);

}  // namespace zorvi::files::testing
