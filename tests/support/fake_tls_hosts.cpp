/*
 * Issues certificates from one CA made in the constructor and starts each fake before storing it.
 * The object owns the fakes, so the references serve() and serve_plain() return last as long as it
 * does. lead() and lead_all() only collect text; nothing reaches the environment until install(),
 * so entries added later need another install().
 */
#include "support/fake_tls_hosts.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace zorvi::testsupport {

FakeTlsHosts::FakeTlsHosts() : ca_(std::make_unique<TestCertificateAuthority>()), ca_file_(dir_ / "ca.pem") {
  if (!ca_->write_cert_pem(ca_file_)) throw std::runtime_error("cannot write the test CA");
}

FakeTlsHosts::~FakeTlsHosts() { stop(); }

FakeHttpServer& FakeTlsHosts::serve(const std::vector<std::string>& hosts, FakeServerOptions options) {
  options.tls = ca_->issue(hosts);
  auto server = std::make_unique<FakeHttpServer>(std::move(options));
  if (!server->start()) throw std::runtime_error("cannot start the fake");
  // The vector holds pointers, so its growth leaves earlier returned references valid.
  servers_.push_back(std::move(server));
  return *servers_.back();
}

FakeHttpServer& FakeTlsHosts::serve_plain() {
  auto server = std::make_unique<FakeHttpServer>();
  if (!server->start()) throw std::runtime_error("cannot start the fake");
  servers_.push_back(std::move(server));
  return *servers_.back();
}

void FakeTlsHosts::lead(const std::string& host, int port, std::uint16_t to) {
  entries_.push_back(host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(to));
}

void FakeTlsHosts::lead_all(std::uint16_t to) { entries_.push_back("::127.0.0.1:" + std::to_string(to)); }

std::string FakeTlsHosts::connect_to() const {
  std::string joined;
  for (const auto& entry : entries_) joined += (joined.empty() ? "" : ",") + entry;
  return joined;
}

void FakeTlsHosts::install() const {
  ::setenv("ZORVI_TEST_CONNECT_TO", connect_to().c_str(), 1);
  ::setenv("ZORVI_TEST_CA_FILE", ca_file_.c_str(), 1);
}

void FakeTlsHosts::stop() {
  for (auto& server : servers_) server->stop();
}

void FakeTlsHosts::remove_files() {
  std::error_code ec;
  std::filesystem::remove_all(dir_.path(), ec);
}

}  // namespace zorvi::testsupport
