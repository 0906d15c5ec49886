#pragma once
// What the accounts tests share: one TLS fake standing in for every outside host (reached
// through the HTTP client's test hooks, set once for the process), a runner for coroutines, and
// an accounts state over an in-memory store, a temporary account folder and a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "accounts/accounts_state.h"
#include "accounts/native_session.h"
#include "base/async.h"
#include "base/co.h"
#include "base/json.h"
#include "base/time.h"
#include "platform/headless/memory_credential_store.h"
#include "support/fake_http_server.h"
#include "support/fake_tls_hosts.h"
#include "support/temp_dir.h"
#include "support/run_to_end.h"

namespace zorvi::accounts::testing {

using testsupport::FakeResponse;
using testsupport::RecordedRequest;
using testsupport::ResponseGate;

inline constexpr const char* kProdAuthHost = "auth.kandro.ai";
inline constexpr const char* kDevAuthHost = "auth.dev.kandro.ai";
inline constexpr const char* kSecureTokenHost = "securetoken.googleapis.com";
inline constexpr const char* kIdentityToolkitHost = "identitytoolkit.googleapis.com";
inline constexpr const char* kGoogleAccountsHost = "accounts.google.com";
inline constexpr const char* kGoogleTokenHost = "oauth2.googleapis.com";
inline constexpr const char* kMicrosoftLoginHost = "login.microsoftonline.com";
inline constexpr const char* kAppleHost = "appleid.apple.com";
inline constexpr const char* kProdAdminHost = "admin.kandro.ai";
inline constexpr const char* kDevAdminHost = "admin.dev.kandro.ai";
inline constexpr const char* kProdApiHost = "api.kandro.ai";
inline constexpr const char* kDevApiHost = "api.dev.kandro.ai";

// The fake of every outside host. Routes are per test: reset() forgets them and the log.
class FakeServices {
 public:
  static FakeServices& get();

  void reset();
  // Answers in order; the last one repeats.
  void route(const std::string& host, const std::string& method, const std::string& path,
             std::vector<FakeResponse> responses);
  void route(const std::string& host, const std::string& method, const std::string& path, FakeResponse response) {
    route(host, method, path, std::vector<FakeResponse>{std::move(response)});
  }
  // Answers each request with what `handler` makes of it.
  void route_with(const std::string& host, const std::string& method, const std::string& path,
                  std::function<FakeResponse(const RecordedRequest&)> handler);
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& host, const std::string& method,
                                           const std::string& path) const;
  // Until `count` of them have come in; the bound only keeps a broken test from hanging.
  bool wait_for_requests_to(const std::string& host, const std::string& method, const std::string& path,
                            std::size_t count = 1) const;

  std::uint16_t port() const;
  // Every host leads to the one fake.
  testsupport::FakeTlsHosts& hosts() { return *hosts_; }

  void start();

 private:
  struct Route {
    std::vector<FakeResponse> responses;
    std::size_t next = 0;
    std::function<FakeResponse(const RecordedRequest&)> handler;
  };

  FakeResponse answer(const RecordedRequest& request);

  std::unique_ptr<testsupport::FakeTlsHosts> hosts_;
  testsupport::FakeHttpServer* server_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;  // "host method path"
  std::vector<std::string> hooked_;      // routes registered on the server already
};

using testsupport::run_to_end;

// An unsigned JWT whose payload is `claims`.
std::string make_jwt(const base::Json& claims);

// A secure-token refresh reply.
FakeResponse token_reply(const std::string& id_token, const std::string& refresh_token, const std::string& uid,
                         int lifetime = 3600);

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override;

  NativeSession session(std::string uid = "uid-1", std::string refresh = "refresh-1", std::string id_token = "",
                        std::int64_t expires_in = 3600) const;
  void store_session(const NativeSession& s);
  std::optional<std::string> stored_text() const;
  void put_legacy_key(const std::string& key);
  std::filesystem::path file(std::string_view name) const { return folder_ / name; }
  void write_file(std::string_view name, std::string_view bytes) const;
  bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }
  std::string read(std::string_view name) const;

  FakeServices& fakes = FakeServices::get();
  base::ManualClock clock;
  testsupport::TempDir dir_;
  std::filesystem::path folder_ = dir_ / "ai.kandro.desktop";
  std::shared_ptr<platform::headless::MemoryCredentialStore> store =
      std::make_shared<platform::headless::MemoryCredentialStore>();
  std::shared_ptr<AccountsState> state;
};

}  // namespace zorvi::accounts::testing
