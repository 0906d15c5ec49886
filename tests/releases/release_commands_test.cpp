/*
 * Runs the release commands in this process against the fixture's fake servers: reading the
 * catalog, verifying account and alpha access, checking for an offer, downloading its package and
 * installing it. A check stores an offer under a new id in the shared offers state, a download
 * adds the verified bytes, and an install passes them to the installer command, so the calls have
 * to come in that order. Routing a path again replaces its answer, which lets a test change the
 * server between two commands. Besides exact failure texts, the tests look at whether the offer
 * survived and which requests were made.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file_util.h"
#include "releases/release_access.h"
#include "releases/release_fixture.h"
#include "releases/release_http.h"

namespace zorvi::releases::testing {
namespace {

const std::string kCatalogUrl = "https://download.kandro.ai/zorvi-desktop/channels.json";
const std::string kAccessPath = "/admin/me/workspace-release-access";

// Turns a result into one string, so a single comparison covers success and failure. The overload
// for JSON gives the serialised value on success.
std::string outcome(const std::expected<void, std::string>& r) { return r ? "ok" : r.error(); }
std::string outcome(const std::expected<platform::OrderedJson, std::string>& r) { return r ? r->dump() : r.error(); }

using ReleaseCatalogFetch = ReleaseTest;

TEST_F(ReleaseCatalogFetch, FailureTextsAndStagingPath) {
  struct Case {
    const char* name;
    FakeResponse answer;
    bool dev;
    std::string outcome;
  };
  // The body limit is 1048576 bytes. Exactly that many are read and then fail as JSON, while one
  // more gives the size error, whether the length is announced or the surplus comes as a second
  // chunk. A large 502 page reports its status, so the status is judged before the size. Schema 2
  // is named as unsupported only if the document parses; without channels it is a decoding error.
  const Case cases[] = {
      {"production", {200, {}, catalog_json("1.0.0")}, false, "revision 7"},
      {"staging when dev", {200, {}, catalog_json("1.0.0", "", 8)}, true, "revision 8"},
      {"404", {404, {}, "missing"}, false,
       "HTTP status client error (404 Not Found) for url (" + kCatalogUrl + ")"},
      {"503", {503, {}, ""}, false, "HTTP status server error (503 Service Unavailable) for url (" + kCatalogUrl + ")"},
      {"empty body", {200, {}, ""}, false, "error decoding response body"},
      {"schema 2", {200, {}, R"({"schemaVersion":2,"revision":1,"channels":{}})"}, false,
       "Unsupported release catalog schema"},
      {"schema 2 without channels", {200, {}, R"({"schemaVersion":2,"revision":1})"}, false,
       "error decoding response body"},
      {"over 1 MiB", {200, {}, std::string((1 << 20) + 1, ' ')}, false, std::string(kCatalogTooLarge)},
      {"over 1 MiB without a length", {200, {}, "", {std::string(1 << 20, ' '), " "}}, false,
       std::string(kCatalogTooLarge)},
      {"1 MiB is read", {200, {}, std::string(1 << 20, ' ')}, false, "error decoding response body"},
      {"a large error page tells its status", {502, {}, std::string(3 << 20, 'e')}, false,
       "HTTP status server error (502 Bad Gateway) for url (" + kCatalogUrl + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    // Only the address that fits dev gets an answer, so a fetch from the other one cannot produce
    // the expected revision.
    fakes.route(kDownloadsHost, c.dev ? "/zorvi-desktop/staging/channels.json" : "/zorvi-desktop/channels.json",
                c.answer);
    auto catalog = run_to_end(fetch_release_catalog(c.dev));
    EXPECT_EQ(catalog ? "revision " + std::to_string(catalog->revision) : catalog.error(), c.outcome);
  }
}

TEST_F(ReleaseCatalogFetch, UnreachableHostGivesTheSendingText) {
  // A host the fake's certificate does not name: the TLS handshake fails.
  base::HttpClient client(base::HttpClientOptions{.timeout = std::chrono::seconds(5)});
  auto body = run_to_end(release_get(client, base::HttpRequest::get("https://unknown.kandro.ai/x")));
  // The text names the address but not the TLS failure behind it, so callers see the same wording
  // as for other sending errors.
  EXPECT_EQ(body.error(), "error sending request for url (https://unknown.kandro.ai/x)");
}

using ReleaseAccess = ReleaseTest;

TEST_F(ReleaseAccess, AccountAndAlphaAccessCases) {
  struct Case {
    const char* name;
    std::optional<std::string> signed_in;
    std::string expected_uid;
    bool alpha;
    bool dev;
    std::optional<FakeResponse> answer;  // none: no request may be made
    std::string outcome;
  };
  auto json = [](std::string body) { return FakeResponse{200, {{"Content-Type", "application/json"}}, std::move(body)}; };
  // On the stable channel the account ids are compared, case included, and nothing is requested.
  // Alpha also needs a 200 answer with eligible true and a mode of exactly open or allowlist. A
  // well-formed answer that falls short is a denial, while a missing mode, a null or a repeated
  // key is a decoding error. Unknown keys such as extra do no harm.
  const Case cases[] = {
      {"nobody signed in", std::nullopt, "uid-1", true, false, std::nullopt, "Not signed in"},
      {"stable, same account", "uid-1", "uid-1", false, false, std::nullopt, "ok"},
      {"stable, another account", "uid-2", "uid-1", false, false, std::nullopt, std::string(kAnotherAccount)},
      {"uid differs in case", "UID-1", "uid-1", true, false, std::nullopt, std::string(kAnotherAccount)},
      {"open", "uid-1", "uid-1", true, false, json(R"({"eligible":true,"mode":"open","extra":1})"), "ok"},
      {"allowlist", "uid-1", "uid-1", true, false, json(R"({"mode":"allowlist","eligible":true})"), "ok"},
      {"dev host", "uid-1", "uid-1", true, true, json(R"({"eligible":true,"mode":"open"})"), "ok"},
      {"Open with a capital", "uid-1", "uid-1", true, false, json(R"({"eligible":true,"mode":"Open"})"),
       std::string(kAlphaNotVerified)},
      {"other mode", "uid-1", "uid-1", true, false, json(R"({"eligible":true,"mode":"closed"})"),
       std::string(kAlphaNotVerified)},
      {"not eligible", "uid-1", "uid-1", true, false, json(R"({"eligible":false,"mode":"open"})"),
       std::string(kAlphaNotVerified)},
      {"no mode", "uid-1", "uid-1", true, false, json(R"({"eligible":true})"), "error decoding response body"},
      {"eligible null", "uid-1", "uid-1", true, false, json(R"({"eligible":null,"mode":"open"})"),
       "error decoding response body"},
      {"eligible twice", "uid-1", "uid-1", true, false, json(R"({"eligible":false,"eligible":true,"mode":"open"})"),
       "error decoding response body"},
      {"401", "uid-1", "uid-1", true, false, FakeResponse{401, {}, "no"},
       "HTTP status client error (401 Unauthorized) for url (https://api.kandro.ai/admin/me/workspace-release-access)"},
      {"403", "uid-1", "uid-1", true, false, FakeResponse{403, {}, "no"},
       "HTTP status client error (403 Forbidden) for url (https://api.kandro.ai/admin/me/workspace-release-access)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the routes and the recorded requests of the case before, which the count below relies
    // on.
    fakes.reset();
    // The session is kept in accounts_state and not in the fakes, so it is cleared separately to
    // keep the cases independent of their order.
    accounts_state->set_cached_session(std::nullopt);
    // The token is made from the uid, so the header check below shows that this session's token
    // was sent.
    if (c.signed_in) sign_in(*c.signed_in, "token-of-" + *c.signed_in);
    const std::string host = c.dev ? kDevApiHost : kApiHost;
    if (c.answer) fakes.route(host, kAccessPath, *c.answer);
    // dev comes before alpha in this call, the reverse of their order in Case. Both are bool, so
    // swapping them would still compile.
    EXPECT_EQ(outcome(run_to_end(verify_release_access(*accounts_state, c.expected_uid, c.dev, c.alpha))), c.outcome);
    auto requests = fakes.requests_to(host, kAccessPath);
    // Counted without naming a host or path, so a request to an unexpected address fails the case
    // as well.
    EXPECT_EQ(fakes.request_count(), c.answer ? 1u : 0u);
    if (c.answer && !requests.empty()) {
      EXPECT_EQ(requests[0].header("authorization"), "Bearer token-of-" + *c.signed_in);
    }
  }
}

using ReleaseCheck = ReleaseTest;

TEST_F(ReleaseCheck, AlphaNeedsAnAccountAndStableWithoutOneAsksNoApi) {
  EXPECT_EQ(outcome(check(Channel::Alpha, std::nullopt)), "Sign in to verify Alpha access");
  // The missing account has to be noticed before the catalog is fetched.
  EXPECT_EQ(fakes.request_count(), 0u);

  serve_catalog(catalog_json("0.90.0"));
  publish("0.90.0", "pkg");
  auto result = check(Channel::Stable, std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["kind"], "offer");
  // Without an expected account a stable check goes ahead and leaves the access address alone.
  EXPECT_TRUE(fakes.requests_to(kApiHost, kAccessPath).empty());
  auto manifest = fakes.requests_to(kDownloadsHost, "/zorvi-desktop/releases/0.90.0/latest.json");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0].header("accept"), "application/json");
}

TEST_F(ReleaseCheck, AnotherAccountFailsBeforeTheCatalogIsRead) {
  sign_in("uid-2");
  serve_catalog(catalog_json("0.90.0"));
  // The stable channel works without an account id, but an id that is given must match the
  // session, on stable too.
  EXPECT_EQ(outcome(check(Channel::Stable, "uid-1")), "Release operation belongs to another account");
  EXPECT_EQ(fakes.request_count(), 0u);
}

TEST_F(ReleaseCheck, NoReleaseReadsNoManifest) {
  sign_in("uid-1");
  // The first two arguments are the stable and the alpha version, and an empty one leaves that
  // channel without a release.
  serve_catalog(catalog_json("", ""));
  // The manifest is there to be read, so it is the empty channel, not a missing file, that keeps
  // the check from asking for it.
  publish("0.90.0", "pkg");
  EXPECT_EQ(outcome(check(Channel::Stable, "uid-1")), R"({"kind":"no-release"})");
  EXPECT_TRUE(fakes.requests_to(kDownloadsHost, "/zorvi-desktop/releases/0.90.0/latest.json").empty());
}

TEST_F(ReleaseCheck, StagingCatalogAndDevApiWhenDev) {
  sign_in("uid-1");
  // The final true serves the catalog at the staging address; a check that ignored dev would not
  // find it at the production one. Revision 11 reappears in the offer below.
  serve_catalog(catalog_json("", "0.90.0", 11), true);
  publish("0.90.0", "pkg");
  grant_alpha("allowlist", true, true);
  auto result = check(Channel::Alpha, "uid-1", Channel::Alpha, "0.88.17", true);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["offer"]["catalogRevision"], 11);
  // Once before the catalog, once before the offer is kept.
  EXPECT_EQ(fakes.requests_to(kDevApiHost, kAccessPath).size(), 2u);
  EXPECT_TRUE(fakes.requests_to(kApiHost, kAccessPath).empty());
}

// The last two cases show the order. Catalog 2.2.1 against manifest 2.2.0 is an error for a
// running 2.1.0, which would be updated. For a running 2.3.0, newer than both, the result is
// up-to-date and the mismatch goes unmentioned.
TEST_F(ReleaseCheck, VersionRuleDecidesBeforeTheManifestVersionIsCompared) {
  struct Case {
    const char* name;
    std::string running;  // the application's own version
    Channel running_channel;
    std::string running_release_id;
    std::string catalog_version;
    std::string manifest_version;
    bool recovery;
    std::string kind;  // or the failure
  };
  // The ordinary rule offers a newer version, and 2.1.0 counts as newer than 2.1.0-beta.1. The
  // older 2.0.0 is offered to 2.1.0 in two cases: when the running release came from the other
  // channel and has another release id, or when the reference is marked as recovery. Recovery does
  // not offer the version that is already running.
  const Case cases[] = {
      {"older release of the other channel", "2.1.0", Channel::Alpha, "2.1.0", "2.0.0", "2.0.0", false, "offer"},
      {"same release id: the ordinary rule", "2.1.0", Channel::Alpha, "2.0.0", "2.0.0", "2.0.0", false, "up-to-date"},
      {"older, same channel", "2.1.0", Channel::Stable, "2.1.0", "2.0.0", "2.0.0", false, "up-to-date"},
      {"older recovery", "2.1.0", Channel::Stable, "2.1.0", "2.0.0", "2.0.0", true, "offer"},
      {"recovery of the running version", "2.1.0", Channel::Stable, "2.1.0", "2.1.0", "2.1.0", true, "up-to-date"},
      {"release after its pre-release", "2.1.0-beta.1", Channel::Stable, "2.1.0-beta.1", "2.1.0", "2.1.0", false,
       "offer"},
      {"manifest differs, an update", "2.1.0", Channel::Stable, "2.1.0", "2.2.1", "2.2.0", false,
       "Release manifest version differs from catalog"},
      {"manifest differs, no update", "2.3.0", Channel::Stable, "2.3.0", "2.2.1", "2.2.0", false, "up-to-date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.reset();
    // The running version is read from the settings, while the running channel and release id are
    // arguments of the check, so a case has to supply both.
    settings.updater.running_version = c.running;
    std::string catalog = R"({"schemaVersion":1,"revision":1,"channels":{"stable":{"releaseId":")" + c.catalog_version +
                          R"(","version":")" + c.catalog_version + R"(","manifestUrl":")" +
                          manifest_url(c.catalog_version) + R"(","recovery":)" + (c.recovery ? "true" : "false") +
                          "}}}";
    serve_catalog(catalog);
    // The first argument decides the address of the manifest and the third the version written
    // inside it, which lets the two disagree.
    publish(c.catalog_version, "pkg", c.manifest_version);
    auto result = check(Channel::Stable, std::nullopt, c.running_channel, c.running_release_id);
    EXPECT_EQ(result ? (*result)["kind"].get<std::string>() : result.error(), c.kind);
  }
}

TEST_F(ReleaseCheck, ManifestOver1MiBIsRefused) {
  serve_catalog(catalog_json("0.90.0"));
  const std::string path = "/zorvi-desktop/releases/0.90.0/latest.json";
  fakes.route(kDownloadsHost, path, FakeResponse{200, {}, std::string((1 << 20) + 1, ' ')});
  EXPECT_EQ(outcome(check(Channel::Stable, std::nullopt)), std::string(kManifestTooLarge));
  // Sent in chunks, 1048576 spaces and then two bytes. Apart from its size the body is valid JSON,
  // so the text has to come from the limit being passed while reading.
  fakes.route(kDownloadsHost, path, FakeResponse{200, {}, "", {std::string(1 << 20, ' '), "{}"}});
  EXPECT_EQ(outcome(check(Channel::Stable, std::nullopt)), std::string(kManifestTooLarge));
}

TEST(ReleaseAddress, HttpsOnlyAndLoopbackHttpInATestBuild) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://download.kandro.ai/pkg/1.deb", true},
      {"https://127.0.0.1:8443/pkg", true},
      {"http://download.kandro.ai/pkg/1.deb", false},
      {"http://localhost:8080/pkg", false},
      {"http://127.0.0.2:8080/pkg", false},
      {"ftp://download.kandro.ai/pkg", false},
      {"not a url", false},
#if defined(ZORVI_TEST_HOOKS)
      {"http://127.0.0.1:8080/pkg", true},
#else
      {"http://127.0.0.1:8080/pkg", false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_release_address(std::string_view(c.url)), c.allowed);
  }
}

TEST_F(ReleaseCheck, NoContentManifestIsUpToDate) {
  serve_catalog(catalog_json("0.90.0"));
  // 204 has no body to parse. It is read as no update, although the catalog lists a newer release,
  // and not as a decoding error.
  fakes.route(kDownloadsHost, "/zorvi-desktop/releases/0.90.0/latest.json", FakeResponse{204, {}, ""});
  EXPECT_EQ(outcome(check(Channel::Stable, std::nullopt)), R"({"kind":"up-to-date"})");
}

TEST_F(ReleaseCheck, InvalidReferenceFailsBeforeTheManifest) {
  // The query at the end makes the address unacceptable. No manifest is published here, so the
  // failure has to come from the reference and not from a fetch.
  serve_catalog(
      R"({"schemaVersion":1,"revision":1,"channels":{"stable":{"releaseId":"0.90.0","version":"0.90.0","manifestUrl":"https://download.kandro.ai/zorvi-desktop/releases/0.90.0/latest.json?x"}}})");
  EXPECT_EQ(outcome(check(Channel::Stable, std::nullopt)),
            "Release manifest must be an immutable download.kandro.ai URL");
}

TEST_F(ReleaseCheck, TwoChecksGiveTwoOffers) {
  sign_in("uid-1");
  serve_catalog(catalog_json("0.90.0", "", 5));
  publish("0.90.0", "pkg");
  auto first = check(Channel::Stable, "uid-1");
  // The changed revision shows which catalog an offer was made from: the first has to keep 5 after
  // the second check has read 6.
  serve_catalog(catalog_json("0.90.0", "", 6));
  auto second = check(Channel::Stable, "uid-1");
  ASSERT_TRUE(first && second);
  const auto& a = (*first)["offer"];
  const auto& b = (*second)["offer"];
  EXPECT_NE(a["id"], b["id"]);
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  // The seven characters are the opening brace, the quoted key with its colon and the opening
  // quote of the value, so id has to be the first key of the serialised offer.
  EXPECT_EQ(a.dump().substr(0, 7), R"({"id":")");
  EXPECT_EQ(a["releaseId"], "0.90.0");
  EXPECT_EQ(a["version"], "0.90.0");
  EXPECT_EQ(a["catalogRevision"], 5);
  EXPECT_EQ(b["catalogRevision"], 6);
  EXPECT_TRUE(offers.contains(a["id"].get<std::string>()));
  EXPECT_TRUE(offers.contains(b["id"].get<std::string>()));
  // Discarding works by id, so the second offer for the same release must stay.
  discard_release(offers, a["id"].get<std::string>());
  EXPECT_FALSE(offers.contains(a["id"].get<std::string>()));
  EXPECT_TRUE(offers.contains(b["id"].get<std::string>()));
}

// Starts with an account signed in and one offer for 0.90.0, not yet downloaded, whose id is kept
// in id. Some tests call SetUp again inside a loop to get back to this state.
class ReleaseDownload : public ReleaseTest {
 protected:
  void SetUp() override {
    ReleaseTest::SetUp();
    sign_in("uid-1");
    serve_catalog(catalog_json("0.90.0"));
    publish("0.90.0", package);
    // Comes last, because the offer is made from the catalog and the manifest served above.
    id = offer();
    ASSERT_FALSE(id.empty());
  }
  void serve_package(FakeResponse response) { fakes.route(kDownloadsHost, "/pkg/0.90.0.deb", std::move(response)); }
  // Replaces the manifest and then takes a new offer. An offer stores the signature it was made
  // with, so the old one would still be checked against the former signature.
  void serve_manifest_signature(const std::string& signature_base64) {
    base::Json manifest;
    manifest["version"] = "0.90.0";
    manifest["platforms"]["linux-x86_64"]["url"] = "https://download.kandro.ai/pkg/0.90.0.deb";
    manifest["platforms"]["linux-x86_64"]["signature"] = signature_base64;
    fakes.route(kDownloadsHost, "/zorvi-desktop/releases/0.90.0/latest.json", FakeResponse{200, {}, manifest.dump()});
    id = offer();
  }

  // 100000 + 3 = 100003 bytes, the number expected in the events. The different ending makes a
  // cut-off package visible.
  std::string package = std::string(100000, 'p') + "end";
  std::string id;
};

TEST_F(ReleaseDownload, ReportsEveryChunkAndKeepsTheVerifiedBytes) {
  ASSERT_EQ(outcome(download(id)), "ok");
  ASSERT_FALSE(events.empty());
  std::uint64_t last = 0;
  // downloaded is a running total, not the size of a chunk, so it has to rise strictly from one
  // event to the next.
  for (const auto& e : events) {
    EXPECT_EQ(e["id"], id);
    EXPECT_EQ(e["total"], 100003);
    EXPECT_GT(e["downloaded"].get<std::uint64_t>(), last);
    last = e["downloaded"].get<std::uint64_t>();
  }
  // Comparing the text also fixes the key order id, downloaded, total.
  EXPECT_EQ(events.back().dump(), R"({"id":")" + id + R"(","downloaded":100003,"total":100003})");
  auto kept = offers.peek(id);
  ASSERT_TRUE(kept && kept->downloaded);
  EXPECT_EQ(*kept->downloaded, package);
  auto got = fakes.requests_to(kDownloadsHost, "/pkg/0.90.0.deb");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("accept"), "application/octet-stream");
}

TEST_F(ReleaseDownload, OneEventPerChunkInOrderAndWithoutContentLengthTotalIsNull) {
  FakeResponse chunked{200, {}, "", {"first-", "second-", "third"}};
  // Each chunk waits until the one before was reported, so the client reads them one by one.
  chunked.before_chunk = [this](std::size_t index) {
    // The server's hook and the code that reports progress run at the same time, so events is read
    // under its lock. Chunk 0 goes out at once, chunk 1 waits for one event and chunk 2 for two.
    // The 30 seconds keep a missing event from blocking the test for good.
    std::unique_lock lock(events_mu);
    events_changed.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= index; });
  };
  serve_package(chunked);
  // The signature has to cover the chunks joined together. The call also puts a new offer in id.
  serve_manifest_signature(key.signature_base64("first-second-third"));
  ASSERT_EQ(outcome(download(id)), "ok");
  std::vector<std::string> seen;
  for (const auto& e : events) seen.push_back(e.dump());
  const std::string prefix = R"({"id":")" + id + R"(","downloaded":)";
  // The totals add up the chunk lengths: 6, then 6 + 7 = 13, then 13 + 5 = 18.
  EXPECT_EQ(seen, (std::vector<std::string>{prefix + R"(6,"total":null})", prefix + R"(13,"total":null})",
                                            prefix + R"(18,"total":null})"}));
  EXPECT_EQ(*offers.peek(id)->downloaded, "first-second-third");
}

TEST_F(ReleaseDownload, PackagesBeyondTheLimitAreRefusedAsTheyArrive) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::size_t limit;
    std::string outcome;
    std::optional<std::uint64_t> reported;  // bytes reported; none: any number up to the limit
  };
  // In the first case the announced 100003 bytes exceed the limit of 100002, so nothing is
  // reported. In the second, 5 + 5 = 10 still fits and the x makes 11; how much was reported by
  // then depends on how the chunks arrive. In the third, ten bytes pass the limit and are reported
  // in full, and then the signature fails, as it was made for the fixture's package.
  const Case cases[] = {
      {"announced too long", {200, {}, package}, package.size() - 1, std::string(kPackageTooLarge), 0},
      {"grows too long", {200, {}, "", {"12345", "67890", "x"}}, 10, std::string(kPackageTooLarge), std::nullopt},
      {"exactly the limit", {200, {}, "", {"12345", "67890"}}, 10, "The update's signature does not match its contents.",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_package(c.answer);
    std::uint64_t reported = 0;
    // Goes to download_update directly with the offer's own data. That way a failure does not drop
    // the offer, and the same id serves the three cases.
    auto handle = offers.peek(id)->update;
    auto got = run_to_end(download_update(handle, [&](std::uint64_t chunk, auto) { reported += chunk; },
                                   kDownloadInactivityLimit, c.limit));
    EXPECT_EQ(got ? "ok" : got.error(), c.outcome);
    if (c.reported) {
      EXPECT_EQ(reported, *c.reported);
    }
    EXPECT_LE(reported, c.limit);
  }
}

TEST_F(ReleaseDownload, FailuresThatDropTheOffer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string outcome;
  };
  const Case cases[] = {
      {"bad signature", [this] { serve_package(FakeResponse{200, {}, "tampered"}); },
       "The update's signature does not match its contents."},
      {"wrong key id",
       [this] {
         key.set_key_id("abcdefgh");
         // A new manifest is needed because the key id travels inside the signature.
         serve_manifest_signature(key.signature_base64(package));
       },
       "The update was signed with another key."},
      {"404", [this] { serve_package(FakeResponse{404, {}, "gone"}); },
       "Download request failed with status: 404 Not Found"},
      {"withdrawn", [this] { serve_catalog(catalog_json("0.91.0")); },
       "RELEASE_WITHDRAWN: This release was withdrawn. Check for updates again."},
      {"channel emptied", [this] { serve_catalog(catalog_json("")); },
       "RELEASE_WITHDRAWN: This release was withdrawn. Check for updates again."},
      {"another account now", [this] { sign_in("uid-9"); },
       "Release operation belongs to another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case before: it signs uid-1 in again, restores the catalog and the package, and
    // makes a new offer in place of the one the failure dropped.
    SetUp();
    c.arrange();
    EXPECT_EQ(outcome(download(id)), c.outcome);
    // The second attempt shows that the offer is gone and not just refused once.
    EXPECT_EQ(outcome(download(id)), "Release offer expired");
  }
}

TEST_F(ReleaseDownload, CatalogOutageKeepsTheOfferAndAChangedVersionIsNoWithdrawal) {
  fakes.route(kDownloadsHost, "/zorvi-desktop/channels.json", FakeResponse{500, {}, "down"});
  EXPECT_EQ(outcome(download(id)), "HTTP status server error (500 Internal Server Error) for url (" + kCatalogUrl + ")");
  // A server error says nothing about a withdrawal, so the offer stays and the download can be
  // tried again.
  EXPECT_TRUE(offers.contains(id));
  // The release id is unchanged while version, address and recovery differ. Withdrawal goes by the
  // id, so the download continues with what the offer holds, and the address x is not used.
  serve_catalog(
      R"({"schemaVersion":1,"revision":9,"channels":{"stable":{"releaseId":"0.90.0","version":"9.9.9","manifestUrl":"x","recovery":true}}})");
  EXPECT_EQ(outcome(download(id)), "ok");
}

// Each release address redirecting to plain http: refused with the text a plain-http answer gets,
// and the plain address is never asked.
TEST_F(ReleaseDownload, ARedirectToPlainHttpIsRefusedBeforeItIsFollowed) {
  struct Case {
    const char* name;
    std::string host, path;
    std::function<std::string()> run;
  };
  const Case cases[] = {
      {"catalog", kDownloadsHost, "/zorvi-desktop/channels.json",
       [] {
         auto catalog = run_to_end(fetch_release_catalog(false));
         return catalog ? std::string("ok") : catalog.error();
       }},
      {"alpha access", kApiHost, kAccessPath,
       [this] { return outcome(run_to_end(verify_release_access(*accounts_state, "uid-1", false, true))); }},
      {"manifest", kDownloadsHost, "/zorvi-desktop/releases/0.90.0/latest.json",
       [this] { return outcome(check(Channel::Stable, std::nullopt)); }},
      {"package", kDownloadsHost, "/pkg/0.90.0.deb", [this] { return outcome(download(id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offer has to exist before the redirect is set up, because making it reads the catalog
    // and the manifest.
    SetUp();
    // The plain server would answer with 200, so following the redirect would show in its request
    // count.
    fakes.plain().route("GET", c.path, FakeResponse{200, {}, "plain"});
    fakes.route(c.host, c.path, FakeResponse{302, {{"Location", std::string("http://") + kPlainHost + c.path}}, ""});
    const std::size_t asked = fakes.requests_to(c.host, c.path).size();  // the offer's own
    EXPECT_EQ(c.run(), std::string(kNotHttps));
    EXPECT_EQ(fakes.plain().request_count(), 0u);
    // Exactly one more request: the redirecting address is asked once and not tried again.
    EXPECT_EQ(fakes.requests_to(c.host, c.path).size(), asked + 1);
  }
}

TEST_F(ReleaseDownload, SecondDownloadReplacesTheBytes) {
  ASSERT_EQ(outcome(download(id)), "ok");
  ASSERT_EQ(outcome(download(id)), "ok");
  EXPECT_EQ(*offers.peek(id)->downloaded, package);
  // Both the bytes and the count start over; a continued count would end at 200006.
  EXPECT_EQ(events.back()["downloaded"], package.size());
}

TEST_F(ReleaseDownload, StalledServerFailsAfterTheInactivityLimit) {
  // The limit is 300 ms and the server stalls for 5 seconds. The bound of 4 seconds below lies
  // between them, so it tells a cut-off from a download that sat out the stall.
  settings.download_inactivity_limit = std::chrono::milliseconds(300);
  serve_package(FakeResponse{200, {}, package, {}, std::chrono::seconds(5)});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(download(id)), std::string(kDownloadStalled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // A stall counts as a failed download and drops the offer, unlike a catalog outage.
  EXPECT_FALSE(offers.contains(id));
  EXPECT_EQ(outcome(download(id)), "Release offer expired");
}

TEST_F(ReleaseDownload, DiscardOrInstallDuringTheDownload) {
  FakeResponse held{200, {}, package};
  // The test and the server share the gate. The answer is held until open is called, so the
  // install and the discard are certain to fall within the download.
  auto gate = held.gate = std::make_shared<testsupport::ResponseGate>();
  serve_package(held);
  // The download runs on the shared runtime while this thread goes on, and the future brings its
  // result back.
  auto strand = boost::asio::make_strand(base::Runtime::global().executor());
  auto pending = boost::asio::co_spawn(strand, download_release(*env, id), boost::asio::use_future);
  ASSERT_TRUE(gate->wait_held());
  // An install during the download gets the text for a lost offer at once instead of waiting for
  // the bytes.
  EXPECT_EQ(outcome(install(id)), "Release offer expired");
  discard_release(offers, id);
  // Has to come before pending.get, which would otherwise wait for an answer that is still held.
  gate->open();
  EXPECT_EQ(outcome(pending.get()), "ok");
  // The discard holds: the finished download does not bring the offer back.
  EXPECT_FALSE(offers.contains(id));
  EXPECT_EQ(outcome(download(id)), "Release offer expired");
}

using ReleaseInstall = ReleaseDownload;

TEST_F(ReleaseInstall, NotDownloadedDropsTheOffer) {
  // The attempt uses up the offer although there was nothing to install, as the next call shows.
  EXPECT_EQ(outcome(install(id)), "Release is not downloaded");
  EXPECT_EQ(outcome(install(id)), "Release offer expired");
  EXPECT_TRUE(exits.empty());
}

TEST_F(ReleaseInstall, AnotherAccountKeepsTheOfferWithItsBytes) {
  ASSERT_EQ(outcome(download(id)), "ok");
  sign_in("uid-2");
  // A download in the same situation drops the offer. Install keeps it with its bytes, so the
  // first account need not download again.
  EXPECT_EQ(outcome(install(id)), "Release operation belongs to another account");
  auto kept = offers.peek(id);
  ASSERT_TRUE(kept && kept->downloaded);
  EXPECT_EQ(*kept->downloaded, package);
}

TEST_F(ReleaseInstall, FailingInstallerPutsTheBytesBack) {
  ASSERT_EQ(outcome(download(id)), "ok");
  settings.installer_command = {"/bin/false"};
  // The installer did start, so its exit status is reported. The bytes return to the offer, and
  // the second install below can use them without another download.
  EXPECT_EQ(outcome(install(id)), "The installer exited with status 1.");
  auto kept = offers.peek(id);
  ASSERT_TRUE(kept && kept->downloaded);
  EXPECT_EQ(*kept->downloaded, package);
  settings.installer_command = {"/nonexistent/installer"};
  EXPECT_EQ(outcome(install(id)), "Could not start the installer: No such file or directory");
  EXPECT_TRUE(offers.peek(id)->downloaded.has_value());
  EXPECT_TRUE(exits.empty());
}

TEST_F(ReleaseInstall, SuccessHandsSignatureAndPackageToTheInstallStepOnItsInputAndExitsWithZero) {
  ASSERT_EQ(outcome(download(id)), "ok");
  const auto seen = dir / "seen";
  // Records what the install step would read; no file of the package is handed over.
  settings.installer_command = {"/bin/sh", "-c", "cat > '" + seen.string() + "'; echo \"$#\" > '" +
                                                     (dir / "arguments").string() + "'"};
  // Read beforehand, since a successful install removes the offer.
  const std::string signature = offers.peek(id)->update.signature;
  EXPECT_EQ(outcome(install(id)), "ok");
  // One exit request with code 0, made after the installer has succeeded; the failing installs
  // above leave the list empty.
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_FALSE(offers.contains(id));
  // The same layout that the install step reads: the signature, a newline and the raw package.
  EXPECT_EQ(base::read_file(seen).value_or(""), signature + "\n" + package);
  EXPECT_EQ(base::read_file(dir / "arguments").value_or(""), "0\n");
}

TEST(ReleaseInstaller, TheDefaultCommandIsPkexecOfThisExecutablesInstallStep) {
  auto command = default_installer_command();
  ASSERT_EQ(command.size(), 3u);
  EXPECT_EQ(command[0], "/usr/bin/pkexec");
  // The link names the running executable, here the test binary, so the command follows wherever
  // the program is placed.
  EXPECT_EQ(command[1], std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(command[2], "--install-update");
}

TEST_F(ReleaseInstall, WithdrawnAtInstallDropsTheOffer) {
  ASSERT_EQ(outcome(download(id)), "ok");
  // The catalog now lists another release. Install reads it again, so bytes that were already
  // verified do not save a withdrawn offer.
  serve_catalog(catalog_json("0.91.0"));
  EXPECT_EQ(outcome(install(id)), std::string(kWithdrawn));
  EXPECT_FALSE(offers.contains(id));
}

TEST(ReleaseDiscard, UnknownIdChangesNothing) {
  ReleaseChannelState offers;
  // An empty record is enough, as only its presence under the id is checked.
  offers.insert("a", PendingRelease{});
  discard_release(offers, "b");
  EXPECT_TRUE(offers.contains("a"));
}

}  // namespace
}  // namespace zorvi::releases::testing
