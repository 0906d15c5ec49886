#pragma once
// What the release tests share: one TLS fake for the downloads and API hosts (reached through
// the HTTP client's test hooks, set once for the process), a release-signing key made by the
// test, an accounts state over an in-memory store, and a runner for coroutines.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/accounts_state.h"
#include "base/async.h"
#include "base/co.h"
#include "platform/headless/memory_credential_store.h"
#include "releases/release_operations.h"
#include "support/fake_http_server.h"
#include "support/fake_tls_hosts.h"
#include "support/temp_dir.h"
#include "support/run_to_end.h"

namespace zorvi::releases::testing {

using testsupport::FakeResponse;
using testsupport::RecordedRequest;

inline constexpr const char* kDownloadsHost = "download.kandro.ai";
inline constexpr const char* kApiHost = "api.kandro.ai";
inline constexpr const char* kDevApiHost = "api.dev.kandro.ai";
// Plain http on port 80 of this host reaches plain(), a fake without TLS on a name other than
// 127.0.0.1.
inline constexpr const char* kPlainHost = "plain.kandro.ai";

class FakeServices {
 public:
  static FakeServices& get();

  void reset();
  void route(const std::string& host, const std::string& path, FakeResponse response);
  std::vector<RecordedRequest> requests_to(const std::string& host, const std::string& path) const;
  std::size_t request_count() const;
  // Every host leads to the one fake, but for kPlainHost's port 80.
  testsupport::FakeTlsHosts& hosts() { return *hosts_; }
  testsupport::FakeHttpServer& plain() { return *plain_; }

 private:
  void start();
  FakeResponse answer(const RecordedRequest& request);

  std::unique_ptr<testsupport::FakeTlsHosts> hosts_;
  testsupport::FakeHttpServer* server_ = nullptr;
  testsupport::FakeHttpServer* plain_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, FakeResponse> routes_;  // "host path"
  std::vector<std::string> hooked_;
};

// An Ed25519 key in minisign form, and signatures of both kinds made with it.
class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_key_file() const;  // two lines
  std::string public_key_base64() const;
  // The signature file (four lines); `prehashed` signs the BLAKE2b-512 digest ("ED").
  std::string signature_file(std::string_view data, bool prehashed = true,
                             std::string trusted_comment = "timestamp:1767225600\tfile:zorvi.deb") const;
  std::string signature_base64(std::string_view data, bool prehashed = true) const;
  void set_key_id(std::string id8) { key_id_ = std::move(id8); }

 private:
  std::string sign(std::string_view message) const;
  void* key_;
  std::string key_id_;
  std::string public_key_;
};

using testsupport::run_to_end;

// A catalog with one stable and one alpha reference unless told otherwise.
std::string catalog_json(const std::string& stable_version, const std::string& alpha_version = "",
                         std::uint64_t revision = 7, const std::string& extra = "");
std::string manifest_url(const std::string& version);

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override;

  void sign_in(const std::string& uid, const std::string& id_token = "id-token-1");
  // A release the fake serves: its manifest (with `manifest_version`) and its signed package.
  void publish(const std::string& version, const std::string& package, std::string manifest_version = "");
  void serve_catalog(const std::string& body, bool dev = false);
  void grant_alpha(const std::string& mode = "open", bool eligible = true, bool dev = false);

  std::expected<platform::OrderedJson, std::string> check(Channel channel, std::optional<std::string> expected_uid,
                                                          Channel running_channel = Channel::Stable,
                                                          std::string running_release_id = "0.88.17", bool dev = false);
  std::expected<void, std::string> download(const std::string& id);
  std::expected<void, std::string> install(const std::string& id);
  // The id of a fresh offer on the stable channel for `uid`.
  std::string offer(const std::optional<std::string>& uid = "uid-1");

  FakeServices& fakes = FakeServices::get();
  SigningKey key;
  testsupport::TempDir dir;
  std::shared_ptr<platform::headless::MemoryCredentialStore> store =
      std::make_shared<platform::headless::MemoryCredentialStore>();
  std::shared_ptr<accounts::AccountsState> accounts_state;
  ReleaseChannelState offers;
  ReleaseSettings& settings = offers.settings();
  std::mutex events_mu;
  std::condition_variable events_changed;
  std::vector<platform::OrderedJson> events;
  std::vector<int> exits;
  std::unique_ptr<ReleaseEnvironment> env;
};

}  // namespace zorvi::releases::testing
