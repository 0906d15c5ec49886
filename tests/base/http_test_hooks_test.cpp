// The client reaches TLS fakes for outside hosts through the test hooks, and trusts them only
// through the test CA. The hooks are read once per process, so each case runs in a fresh child
// process (a gtest death test in "threadsafe" style re-runs the test from the start).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async.h"
#include "base/file_util.h"
#include "base/http.h"
#include "base/http_transfer.h"
#include "base/openssl_library.h"
#include "support/fake_http_server.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace zorvi::base {
namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::FakeServerOptions;
using testsupport::TestCertificateAuthority;

// Each pass replaces one placeholder, 6 characters long, and searches again from the start. This
// ends because the digits put in can never form a new "{port}".
std::string replace_port(std::string text, std::uint16_t port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

// "200 api", or the failure's message.
std::string outcome(const std::expected<HttpResponse, HttpError>& r) {
  return r ? std::to_string(r->status) + " " + r->body : r.error().message;
}

// Provides a TLS fake and a plain one, plus a test CA saved to a file. The child runs SetUp again,
// so the ports and the file given to run_child are those of the child's own servers and CA.
class HttpTestHooksTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void SetUp() override {
    FakeServerOptions options;
    // The certificate names these two hosts only, which is why a request for other.example.test
    // must fail even when the CA is trusted.
    options.tls = ca.issue({"api.example.test", "auth.example.test"});
    tls_server = std::make_unique<FakeHttpServer>(options);
    ASSERT_TRUE(tls_server->start());
    ASSERT_TRUE(plain_server.start());
    ASSERT_TRUE(ca.write_cert_pem(ca_file));
    tls_server->route_on("api.example.test", "GET", "/x", FakeResponse{200, {}, "api"});
    tls_server->route_on("auth.example.test", "GET", "/x", FakeResponse{200, {}, "auth"});
    // Catches requests whose host matches neither route above. A lost host name would then show as
    // "200 any host" instead of "200 api".
    tls_server->route("GET", "/x", FakeResponse{200, {}, "any host"});
    plain_server.route("GET", "/x", FakeResponse{200, {}, "plain"});
  }

  TestCertificateAuthority ca;
  testsupport::TempDir dir;
  // Initialised from dir, so dir must stay declared before it.
  std::filesystem::path ca_file = dir / "ca.pem";
  std::unique_ptr<FakeHttpServer> tls_server;
  FakeHttpServer plain_server;
};

struct Exchange {
  std::string url;
  std::string expected;  // outcome() must begin with this
};

struct Case {
  const char* name;
  std::string connect_to;  // "{port}" stands for the TLS fake's port, "{plain}" for the plain one's
  bool with_ca;
  std::vector<Exchange> exchanges;
};

// Runs in the child: sets the environment before the first client exists, then checks every
// exchange through both the blocking and the awaitable path. Exits 0 when all are as expected.
[[noreturn]] void run_child(const Case& c, std::uint16_t tls_port, std::uint16_t plain_port,
                            const std::filesystem::path& ca_file) {
  std::string connect_to = replace_port(c.connect_to, tls_port);
  // The same replacement for "{plain}", which is 7 characters long.
  for (std::size_t at; (at = connect_to.find("{plain}")) != std::string::npos;) {
    connect_to.replace(at, 7, std::to_string(plain_port));
  }
  setenv("ZORVI_TEST_CONNECT_TO", connect_to.c_str(), 1);
  if (c.with_ca) {
    setenv("ZORVI_TEST_CA_FILE", ca_file.c_str(), 1);
  } else {
    // Clears a value the child may have inherited from the environment the tests were started in.
    unsetenv("ZORVI_TEST_CA_FILE");
  }
  HttpClientOptions options;
  // Bounds the wait when a connection goes somewhere other than the local fakes.
  options.connect_timeout = std::chrono::seconds(5);
  HttpClient client(options);
  int failures = 0;
  for (const auto& ex : c.exchanges) {
    std::string url = replace_port(ex.url, tls_port);
    auto blocking = outcome(client.send(HttpRequest::get(url)));
    // get() blocks this thread until the coroutine ends, so the coroutine has to run on the
    // Runtime's threads and not on this one.
    auto awaited = outcome(boost::asio::co_spawn(Runtime::global().executor(), client.async_send(HttpRequest::get(url)),
                                                 boost::asio::use_future)
                               .get());
    for (const auto& got : {blocking, awaited}) {
      // Only the beginning is compared, because the rest of a failure message can vary with the
      // library's details.
      if (!got.starts_with(ex.expected)) {
        std::fprintf(stderr, "%s: got \"%s\", expected \"%s...\"\n", url.c_str(), got.c_str(), ex.expected.c_str());
        ++failures;
      }
    }
  }
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not flush streams, hence the flush before
  // it. The parent sees only the exit code: one mismatch makes it 1 and fails the EXPECT_EXIT.
  std::_Exit(failures == 0 ? 0 : 1);
}

#if defined(ZORVI_TEST_HOOKS)

TEST_F(HttpTestHooksTest, OutsideHostsReachTheTlsFakeTrustedOnlyThroughTheTestCa) {
  const Case cases[] = {
      {"named hosts, one entry each, blanks and empty entries ignored",
       " api.example.test:443:127.0.0.1:{port} ,, auth.example.test:443:127.0.0.1:{port}", true,
       {{"https://api.example.test/x", "200 api"}, {"https://auth.example.test/x", "200 auth"}}},
      {"every host to one port", "::127.0.0.1:{port}", true,
       {{"https://api.example.test/x", "200 api"}, {"https://auth.example.test/x?q=1", "200 auth"}}},
      {"without the test CA the fake is not trusted", "::127.0.0.1:{port}", false,
       {{"https://api.example.test/x", "connect failure: SSL certificate problem"}}},
      {"the certificate must still name the host", "::127.0.0.1:{port}", true,
       {{"https://other.example.test/x", "connect failure: SSL: no alternative certificate subject name matches"}}},
      {"plain http goes where it is sent too", "::127.0.0.1:{plain}", false,
       {{"http://downloads.example.test/x", "200 plain"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty pattern accepts whatever the child prints, so the exit code alone decides.
    EXPECT_EXIT(run_child(c, tls_server->port(), plain_server.port(), ca_file), testing::ExitedWithCode(0), "");
  }
}

// Counts the objects in a store. The stack is borrowed from the store and must not be freed; the
// cast is there because OPENSSL_sk_num takes the untyped stack.
int store_size(X509_STORE* store) { return openssl().OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(openssl().X509_STORE_get0_objects(store))); }

[[noreturn]] void check_trust_store(const std::filesystem::path& ca_file) {
  setenv("ZORVI_TEST_CA_FILE", ca_file.c_str(), 1);
  HttpClient client;
  int failures = 0;
  X509_STORE* shared = http_detail::shared_trust_store();
  // A second store, filled from the system bundle alone, gives the number to compare with, so no
  // count is fixed in the test.
  X509_STORE* system_only = openssl().X509_STORE_new();
  openssl().X509_STORE_load_file(system_only, "/etc/ssl/certs/ca-certificates.crt");
  // Two calls must return the same pointer. Null is ruled out first, so the size is never asked of
  // a missing store. The shared store must then hold exactly one more than the bundle: with 140
  // system roots it would be 141, the extra one being the test CA.
  if (shared == nullptr || shared != http_detail::shared_trust_store()) {
    std::fprintf(stderr, "no single shared store\n");
    ++failures;
  } else if (store_size(shared) != store_size(system_only) + 1) {
    std::fprintf(stderr, "store holds %d roots, the system %d\n", store_size(shared), store_size(system_only));
    ++failures;
  }
  std::fflush(stderr);
  std::_Exit(failures == 0 ? 0 : 1);
}

TEST_F(HttpTestHooksTest, OneStoreHoldsTheSystemRootsAndTheTestCa) {
  EXPECT_EXIT(check_trust_store(ca_file), testing::ExitedWithCode(0), "");
}

#else

TEST_F(HttpTestHooksTest, BuildsWithoutTheHooksIgnoreTheEnvironment) {
  // The entry would send this address to the plain fake; without the hooks it goes where it says.
  std::uint16_t unused = testsupport::unused_local_port();
  ASSERT_NE(unused, 0);
  // The entry matches every address. If it were obeyed, the plain fake would answer "200 plain";
  // the expected connect failure shows that it was not.
  const Case c{"no hooks", "::127.0.0.1:{plain}", true,
               {{"http://127.0.0.1:" + std::to_string(unused) + "/x", "connect failure: "}}};
  EXPECT_EXIT(run_child(c, tls_server->port(), plain_server.port(), ca_file), testing::ExitedWithCode(0), "");
}

#endif

TEST(FakeServerHosts, RoutesByHostThenByAnyHost) {
  FakeHttpServer server;
  ASSERT_TRUE(server.start());
  server.route_on("api.example.test", "GET", "/x", FakeResponse{200, {}, "api x"});
  // Registered in mixed case on purpose: the probe for "/y" writes the host differently again and
  // must still match.
  server.route_on("API.example.test", "POST", "/y", FakeResponse{201, {}, "api y"});
  server.route("GET", "/x", FakeResponse{200, {}, "any x"});
  server.route("GET", "/z", FakeResponse{200, {}, "any z"});
  struct Probe {
    const char* name;
    const char* method;
    const char* path;
    const char* host;  // null: the one the URL gives
    std::string expected;
  };
  // The order matters, since the checks at the end pick the second and the last probe by index.
  const Probe cases[] = {
      {"host route", "GET", "/x", "api.example.test", "200 api x"},
      {"host compared ignoring case and port", "POST", "/y", "Api.Example.TEST:8443", "201 api y"},
      {"other host takes the any-host route", "GET", "/x", "auth.example.test", "200 any x"},
      {"no host route for the path", "GET", "/z", "api.example.test", "200 any z"},
      {"method is part of the route", "GET", "/y", "api.example.test", "404 no route"},
      {"address host", "GET", "/x", nullptr, "200 any x"},
  };
  HttpClient client(HttpClientOptions{.base_url = server.base_url()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = HttpRequest::get(c.path);
    request.method = c.method;
    // Replaces only the Host header; the connection still goes to the server's own address.
    if (c.host != nullptr) request.header("Host", c.host);
    EXPECT_EQ(outcome(client.send(request)), c.expected);
  }
  auto seen = server.requests();
  // Each probe reached the server, the one answered 404 included. It also guards the indexing
  // below.
  ASSERT_EQ(seen.size(), std::size(cases));
  // Sent as "Api.Example.TEST:8443": the fake records the host in lower case and without its port.
  EXPECT_EQ(seen[1].host, "api.example.test");
  EXPECT_EQ(seen[5].host, "127.0.0.1");
}

}  // namespace
}  // namespace zorvi::base
