/*
 * Stands in for the release servers so that tests can check, download and install releases without
 * a network. One process-wide FakeServices answers GET requests from a table of canned responses,
 * while each test's SigningKey produces minisign-style keys and signatures for the packages it
 * serves. ReleaseTest joins the two: SetUp empties the shared table and builds the environment,
 * then helpers such as publish and serve_catalog fill in routes before check, download or install
 * runs the real operation. Because the fake outlives each test, routes and recorded requests must
 * be reset between tests, and the route table is guarded by a mutex.
 */
#include "releases/release_fixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "accounts/native_session.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/file_util.h"

namespace zorvi::releases::testing {

// The instance is built once, on first use, and never deleted, so the `this` captured by route
// handlers stays valid until the process ends.
FakeServices& FakeServices::get() {
  static FakeServices* services = [] {
    auto* s = new FakeServices();
    s->start();
    return s;
  }();
  return *services;
}

void FakeServices::start() {
  hosts_ = std::make_unique<testsupport::FakeTlsHosts>();
  server_ = &hosts_->serve({kDownloadsHost, kApiHost, kDevApiHost});
  plain_ = &hosts_->serve_plain();
  // Port 80 of this one host goes to the plain server; lead_all covers the rest with the TLS
  // server.
  hosts_->lead(kPlainHost, 80, plain_->port());
  hosts_->lead_all(server_->port());
}

// hooked_ is deliberately left alone: handlers stay registered on the server across tests, and a
// path whose route was cleared gets the 404 from answer().
void FakeServices::reset() {
  std::lock_guard lock(mu_);
  routes_.clear();
  server_->clear_requests();
  plain_->clear_requests();
}

// Registers a server handler only the first time a host and path pair is seen. A later call for
// the same pair just replaces the stored response, which the existing handler looks up on each
// request, so a test can change an answer midway.
void FakeServices::route(const std::string& host, const std::string& path, FakeResponse response) {
  std::string key = host + " " + path;
  bool hook = false;
  {
    std::lock_guard lock(mu_);
    routes_[key] = std::move(response);
    if (std::find(hooked_.begin(), hooked_.end(), key) == hooked_.end()) {
      hooked_.push_back(key);
      hook = true;
    }
  }
  // Called after mu_ is released, since the handler itself takes mu_ in answer().
  if (hook) server_->route_on(host, "GET", path, [this](const RecordedRequest& r) { return answer(r); });
}

FakeResponse FakeServices::answer(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  auto it = routes_.find(request.host + " " + request.path);
  if (it == routes_.end()) return FakeResponse{404, {}, "no route"};
  return it->second;
}

// Looks only at the TLS server's log; requests that reached plain() are not included, nor are they
// in request_count().
std::vector<RecordedRequest> FakeServices::requests_to(const std::string& host, const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->requests())
    if (r.host == host && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeServices::request_count() const { return server_->request_count(); }

namespace {
// The pointer exists only so that its initializer registers the environment before main runs.
// GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testsupport::FakeTlsEnvironment([]() -> testsupport::FakeTlsHosts& { return FakeServices::get().hosts(); }));
}  // namespace

SigningKey::SigningKey() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &pkey) <= 0) {
    throw std::runtime_error("Ed25519 keygen failed");
  }
  EVP_PKEY_CTX_free(ctx);
  key_ = pkey;
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey, raw, &len);
  public_key_.assign(reinterpret_cast<char*>(raw), len);
  // The eight-byte id is random and independent of the key material, which is why set_key_id can
  // replace it without touching the key.
  key_id_ = base::random_bytes(8);
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // The digest argument is null because Ed25519 does its own hashing and signs the message in one
  // call. len goes in as the buffer's capacity and comes back as the signature's length.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) <= 0 ||
      EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) <= 0) {
    throw std::runtime_error("Ed25519 sign failed");
  }
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string SigningKey::public_key_file() const {
  std::string id_hex;
  // The id is printed last byte first, as a little-endian number: bytes 01 02 03 04 05 06 07 08
  // read 0807060504030201. The encoded line below keeps them in stored order.
  for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id_hex += kHex[static_cast<unsigned char>(*it) >> 4];
    id_hex += kHex[static_cast<unsigned char>(*it) & 15];
  }
  // The encoded part is 2 tag bytes, 8 id bytes and 32 key bytes: 42 bytes, or 56 base64
  // characters.
  return "untrusted comment: minisign public key: " + id_hex + "\n" + base::base64_encode("Ed" + key_id_ + public_key_) +
         "\n";
}

std::string SigningKey::public_key_base64() const { return base::base64_encode(public_key_file()); }

std::string SigningKey::signature_file(std::string_view data, bool prehashed, std::string trusted_comment) const {
  std::string signature;
  if (prehashed) {
    auto digest = base::blake2b_512(data);
    signature = sign(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  } else {
    signature = sign(data);
  }
  // The second signature covers the 64 raw signature bytes followed by the trusted comment, so
  // changing either one invalidates it. The tag and key id are outside it.
  std::string global = sign(signature + trusted_comment);
  return "untrusted comment: signature from the test key\n" + base::base64_encode((prehashed ? "ED" : "Ed") + key_id_ + signature) +
         "\ntrusted comment: " + trusted_comment + "\n" + base::base64_encode(global) + "\n";
}

std::string SigningKey::signature_base64(std::string_view data, bool prehashed) const {
  // The whole text file is encoded again, so the signature lines inside end up base64-encoded
  // twice.
  return base::base64_encode(signature_file(data, prehashed));
}

std::string manifest_url(const std::string& version) {
  return std::string("https://") + kDownloadsHost + "/zorvi-desktop/releases/" + version + "/latest.json";
}

namespace {
std::string reference_json(const std::string& version) {
  return R"({"releaseId":")" + version + R"(","version":")" + version + R"(","manifestUrl":")" + manifest_url(version) +
         R"("})";
}
}  // namespace

// An empty version leaves its channel out, and the comma appears only when both are present.
// `extra` is pasted verbatim after the channels object, so it must bring its own leading comma, as
// in `,"note":1`. Nothing is escaped.
std::string catalog_json(const std::string& stable_version, const std::string& alpha_version, std::uint64_t revision,
                         const std::string& extra) {
  std::string channels;
  if (!stable_version.empty()) channels += R"("stable":)" + reference_json(stable_version);
  if (!alpha_version.empty()) channels += (channels.empty() ? "" : ",") + std::string(R"("alpha":)") + reference_json(alpha_version);
  return R"({"schemaVersion":1,"revision":)" + std::to_string(revision) + R"(,"channels":{)" + channels + "}" + extra +
         "}";
}

void ReleaseTest::SetUp() {
  fakes.reset();
  accounts_state = std::make_shared<accounts::AccountsState>(store, accounts::AccountFiles(dir / "accounts"));
  // The public key is copied here, so a later key.set_key_id() gives new signatures an id that
  // differs from the configured one.
  settings.updater.pubkey = key.public_key_base64();
  settings.updater.running_version = "0.88.17";
  settings.installer_command = {"/bin/true"};
  // The environment is given this fixture's own members and callbacks that capture `this`. env is
  // declared last in the class, so it is destroyed before them.
  env = std::make_unique<ReleaseEnvironment>(ReleaseEnvironment{
      offers, settings, *accounts_state,
      [this](const platform::OrderedJson& payload) {
        {
          std::lock_guard lock(events_mu);
          events.push_back(payload);
        }
        events_changed.notify_all();
      },
      [this](int code) { exits.push_back(code); }});
}

void ReleaseTest::sign_in(const std::string& uid, const std::string& id_token) {
  accounts::NativeSession s;
  s.refresh_token = "refresh-1";
  s.id_token = id_token;
  s.id_token_fingerprint = accounts::id_token_fingerprint(id_token);
  // Expiry is counted from the accounts state's own clock, leaving the session an hour of validity
  // by that clock.
  s.expires_at = accounts_state->now() + 3600;
  s.firebase_api_key = "web-key";
  s.uid = uid;
  accounts_state->set_cached_session(s);
}

// `version` picks the URLs and `manifest_version` only the version written inside, so
// publish("1.2.0", pkg, "1.3.0") serves a manifest under 1.2.0 that claims 1.3.0.
void ReleaseTest::publish(const std::string& version, const std::string& package, std::string manifest_version) {
  if (manifest_version.empty()) manifest_version = version;
  base::Json manifest;
  manifest["version"] = manifest_version;
  manifest["pub_date"] = "2026-12-01T10:00:00Z";
  manifest["platforms"]["linux-x86_64"]["url"] = std::string("https://") + kDownloadsHost + "/pkg/" + version + ".deb";
  manifest["platforms"]["linux-x86_64"]["signature"] = key.signature_base64(package);
  fakes.route(kDownloadsHost, "/zorvi-desktop/releases/" + version + "/latest.json",
              FakeResponse{200, {{"Content-Type", "application/json"}}, manifest.dump()});
  fakes.route(kDownloadsHost, "/pkg/" + version + ".deb", FakeResponse{200, {}, package});
}

void ReleaseTest::serve_catalog(const std::string& body, bool dev) {
  fakes.route(kDownloadsHost, dev ? "/zorvi-desktop/staging/channels.json" : "/zorvi-desktop/channels.json",
              FakeResponse{200, {{"Content-Type", "application/json"}}, body});
}

void ReleaseTest::grant_alpha(const std::string& mode, bool eligible, bool dev) {
  fakes.route(dev ? kDevApiHost : kApiHost, "/admin/me/workspace-release-access",
              FakeResponse{200, {{"Content-Type", "application/json"}},
                           std::string(R"({"eligible":)") + (eligible ? "true" : "false") + R"(,"mode":")" + mode +
                               R"("})"});
}

std::expected<platform::OrderedJson, std::string> ReleaseTest::check(Channel channel, std::optional<std::string> expected_uid,
                                                                     Channel running_channel, std::string running_release_id,
                                                                     bool dev) {
  ReleaseCheckArgs args;
  args.channel = channel;
  args.running_channel = running_channel;
  args.running_release_id = std::move(running_release_id);
  args.expected_uid = std::move(expected_uid);
  args.dev = dev;
  return run_to_end(check_release_channel(*env, std::move(args)));
}

std::expected<void, std::string> ReleaseTest::download(const std::string& id) { return run_to_end(download_release(*env, id)); }
std::expected<void, std::string> ReleaseTest::install(const std::string& id) { return run_to_end(install_release(*env, id)); }

std::string ReleaseTest::offer(const std::optional<std::string>& uid) {
  auto result = check(Channel::Stable, uid);
  // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. A failed
  // check or a result of another kind therefore yields an empty id, and the test carries on.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  if (!result || (*result)["kind"] != "offer") return "";
  return (*result)["offer"]["id"].get<std::string>();
}

}  // namespace zorvi::releases::testing
