/*
 * Runs the one fake behind every outside host and supplies the fixture with its state, sessions
 * and files. A test registers answers under a host, method and path; the server hands each
 * matching request to answer(), which looks that key up under mu_. Hooks on the server are added
 * once per key and outlive a test, while reset() empties the table behind them, so a route left
 * over from an earlier test answers 404 until it is set again.
 */
#include "accounts/accounts_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "accounts/session_store.h"
#include "base/base64.h"
#include "base/file_util.h"

namespace zorvi::accounts::testing {

FakeServices& FakeServices::get() {
  // Made on first use and never deleted, so it stays alive for whatever still refers to it while
  // the process ends.
  static FakeServices* services = [] {
    auto* s = new FakeServices();
    s->start();
    return s;
  }();
  return *services;
}

void FakeServices::start() {
  hosts_ = std::make_unique<testsupport::FakeTlsHosts>();
  server_ = &hosts_->serve({kProdAuthHost, kDevAuthHost, kSecureTokenHost, kIdentityToolkitHost, kGoogleAccountsHost,
                            kGoogleTokenHost, kMicrosoftLoginHost, kAppleHost, kProdAdminHost, kDevAdminHost,
                            kProdApiHost, kDevApiHost});
  hosts_->lead_all(server_->port());
}

std::uint16_t FakeServices::port() const { return server_->port(); }

void FakeServices::reset() {
  std::lock_guard lock(mu_);
  // hooked_ is kept on purpose of the table's design: the server still has those hooks, and
  // forgetting them would make route() register the same key twice.
  routes_.clear();
  server_->clear_requests();
}

void FakeServices::route(const std::string& host, const std::string& method, const std::string& path,
                         std::vector<FakeResponse> responses) {
  std::string key = host + " " + method + " " + path;
  bool hook = false;
  {
    std::lock_guard lock(mu_);
    // Setting a key again replaces its answers, starts the count at 0 and drops a handler set by
    // route_with().
    routes_[key] = Route{std::move(responses), 0};
    if (std::find(hooked_.begin(), hooked_.end(), key) == hooked_.end()) {
      hooked_.push_back(key);
      hook = true;
    }
  }
  // The table entry is already in place, so a request that arrives as soon as the hook exists
  // finds its answers.
  if (hook) server_->route_on(host, method, path, [this](const RecordedRequest& r) { return answer(r); });
}

void FakeServices::route_with(const std::string& host, const std::string& method, const std::string& path,
                              std::function<FakeResponse(const RecordedRequest&)> handler) {
  // This creates the entry and the hook, and the handler follows under a second lock. A request in
  // between would get the 404 for an empty list, so set the route before starting the flow.
  route(host, method, path, std::vector<FakeResponse>{});
  std::lock_guard lock(mu_);
  routes_[host + " " + method + " " + path].handler = std::move(handler);
}

FakeResponse FakeServices::answer(const RecordedRequest& request) {
  std::unique_lock lock(mu_);
  auto it = routes_.find(request.host + " " + request.method + " " + request.path);
  if (it != routes_.end() && it->second.handler) {
    // Outside the lock: a handler may wait for the test, which may look at the routes meanwhile.
    auto handler = it->second.handler;
    // The handler was copied first, because reset() or route() may replace the entry while it
    // runs.
    lock.unlock();
    return handler(request);
  }
  if (it == routes_.end() || it->second.responses.empty()) return FakeResponse{404, {}, "no route"};
  Route& route = it->second;
  // With two answers the index goes 0, 1, 1 and so on. The empty list was turned away above, so
  // size() - 1 can't wrap round.
  FakeResponse response = route.responses[std::min(route.next, route.responses.size() - 1)];
  ++route.next;
  return response;
}

std::vector<RecordedRequest> FakeServices::requests() const { return server_->requests(); }

std::vector<RecordedRequest> FakeServices::requests_to(const std::string& host, const std::string& method,
                                                       const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests())
    if (r.host == host && r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool FakeServices::wait_for_request_to(const std::string& host, const std::string& method,
                                       const std::string& path) const {
  return server_->wait_for_request(
      [&](const RecordedRequest& r) { return r.host == host && r.method == method && r.path == path; });
}

std::string make_jwt(const base::Json& claims) {
  // The signature part is a fixed word, so this token only suits code that reads the claims
  // without verifying them.
  return base::base64url_encode(std::string_view(R"({"alg":"none"})")) + "." + base::base64url_encode(claims.dump()) +
         ".sig";
}

FakeResponse token_reply(const std::string& id_token, const std::string& refresh_token, const std::string& uid,
                         int lifetime) {
  base::Json body;
  body["id_token"] = id_token;
  body["refresh_token"] = refresh_token;
  // The lifetime travels as text: 3600 is sent as "3600".
  body["expires_in"] = std::to_string(lifetime);
  body["user_id"] = uid;
  body["token_type"] = "Bearer";
  return FakeResponse{200, {{"Content-Type", "application/json"}}, body.dump()};
}

void AccountsTest::SetUp() {
  fakes.reset();
  // The state shares the store with the fixture, so a test can plant or inspect entries behind its
  // back.
  state = std::make_shared<AccountsState>(store, AccountFiles(folder_), clock);
}

NativeSession AccountsTest::session(std::string uid, std::string refresh, std::string id_token,
                                    std::int64_t expires_in) const {
  NativeSession s;
  s.refresh_token = std::move(refresh);
  s.id_token = id_token;
  // A session without a token still carries a fingerprint, taken from a fixed text.
  s.id_token_fingerprint = id_token_fingerprint(id_token.empty() ? "old-token" : id_token);
  // Counted from the state's own clock, so SetUp must have run; a negative expires_in gives a
  // session that has already expired.
  s.expires_at = state->now() + expires_in;
  s.firebase_api_key = "web-key";
  s.uid = std::move(uid);
  return s;
}

void AccountsTest::store_session(const NativeSession& s) {
  store->put(std::string(kCredentialService), std::string(kSessionEntry), serialize_native_session(s));
}

std::optional<std::string> AccountsTest::stored_text() const {
  return store->peek(std::string(kCredentialService), std::string(kSessionEntry));
}

void AccountsTest::put_legacy_key(const std::string& key) {
  store->put(std::string(kCredentialService), std::string(kLegacyApiKeyEntry), key);
}

void AccountsTest::write_file(std::string_view name, std::string_view bytes) const {
  // SetUp only names the folder, so it may not exist yet.
  std::filesystem::create_directories(folder_);
  std::ofstream(file(name), std::ios::binary) << bytes;
}

std::string AccountsTest::read(std::string_view name) const {
  auto text = base::read_file(file(name));
  // A marker instead of a failure, so that a comparison shows plainly that the file wasn't there.
  return text ? *text : std::string("<missing>");
}

namespace {
// Registered during static initialisation, before main runs the tests; GoogleTest owns the object.
// The lambda puts off building the fake until the environment asks for the hosts.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testsupport::FakeTlsEnvironment([]() -> testsupport::FakeTlsHosts& { return FakeServices::get().hosts(); }));
}  // namespace

}  // namespace zorvi::accounts::testing
