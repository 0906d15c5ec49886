#include "diagnostics/error_tracking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/before_send.h"
#include "diagnostics/dsn.h"
#include "diagnostics/error_tracking_client.h"
#include "diagnostics/telemetry_user.h"
#include "support/fake_http_server.h"

namespace zorvi::diag {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;

// Contains digits and both letter cases, so a parser that folded the case of the key would fail
// the comparisons.
constexpr std::string_view kKey = "0123456789abcdefABCDEF01";

TEST(Dsn, ParsesKeyHostAndProject) {
  auto dsn = parse_dsn("https://0123456789abcdefABCDEF01@o12.ingest.example.io/4501234");
  ASSERT_TRUE(dsn) << dsn.error();
  EXPECT_EQ(dsn->public_key, kKey);
  EXPECT_EQ(dsn->host, "o12.ingest.example.io");
  EXPECT_EQ(dsn->project_id, "4501234");
  EXPECT_EQ(dsn->envelope_url(), "https://o12.ingest.example.io/api/4501234/envelope/");
  EXPECT_EQ(dsn->auth_header("zorvi-desktop/1.0"),
            "Sentry sentry_version=7, sentry_client=zorvi-desktop/1.0, sentry_key=0123456789abcdefABCDEF01");

  // A path in front of the project id is kept and put before api: /prefix/7/ gives
  // /prefix/api/7/envelope/, and the trailing slash does not matter. Plain http is accepted for
  // this loopback address, while the next test refuses it for a named host.
  auto local = parse_dsn("http://abc@127.0.0.1:8123/prefix/7/");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->envelope_url(), "http://127.0.0.1:8123/prefix/api/7/envelope/");
}

TEST(Dsn, RefusesUnusableValues) {
  // Among the broken rules are a missing or empty key, a missing or non-numeric project id, a dash
  // in the key, http to a host that is not loopback, a foreign scheme, an empty host and a query
  // after the project id.
  for (std::string_view text : {"", "not a url", "https://o1.example.io/42", "https://@o1.example.io/42",
                                "https://key@o1.example.io", "https://key@o1.example.io/", "https://key@o1.example.io/abc",
                                "https://ke-y@o1.example.io/42", "http://key@o1.example.io/42", "ftp://key@127.0.0.1/42",
                                "https://key@/42", "https://key@o1.example.io/42?x=1"}) {
    EXPECT_FALSE(parse_dsn(text)) << text;
  }
}

// Spreads mail addresses and tokens over several fields of one event, some of them nested, so that
// a single pass through the hook can be compared field by field.
Event sample_event() {
  Event e;
  e.message = "failed for jane@example.com";
  e.exceptions.push_back({"Bearer abc.def", std::string("token Bearer abc.def"), Mechanism{"generic", true}, {}});
  e.breadcrumbs.push_back({base::from_unix_millis(0), std::string("used api_0123456789abcdefgh"), "http", EventLevel::Info});
  e.tags["account"] = "jane@example.com";
  e.extra["request"] = base::Json{{"auth", "Bearer qwerty"}, {"ids", {1, "a@b.io"}}};
  e.fingerprint = {"jane@example.com"};
  return e;
}

TEST(BeforeSend, SetsEnvironmentUserAndOrganisation) {
  TelemetryIdentity identity;
  // Even without a stored user the hook fills in the environment, which is production unless dev
  // mode is on, but it adds neither a user nor tags.
  Event plain = before_send_event(Event{}, identity);
  EXPECT_EQ(plain.environment, "production");
  EXPECT_FALSE(plain.user);
  EXPECT_TRUE(plain.tags.empty());

  identity.store(TelemetryUser{"u-1", "hash-1", "org-9"});
  identity.set_dev_mode(true);
  Event e = before_send_event(Event{}, identity);
  EXPECT_EQ(e.environment, "staging");
  ASSERT_TRUE(e.user);
  EXPECT_EQ(e.user->id, "u-1");
  EXPECT_EQ(e.user->other, (base::Json{{"email_hash", "hash-1"}}));
  EXPECT_EQ(e.tags.at("orgId"), "org-9");

  identity.set_dev_mode(false);
  identity.store(TelemetryUser{"u-2", std::nullopt, std::nullopt});
  Event prior;
  // The stored user replaces the event's own user as a whole instead of being merged into it. The
  // ip_address must therefore be gone afterwards, and a user without an organisation must not
  // bring an orgId tag.
  prior.user = EventUser{"someone", base::Json{{"ip_address", "1.2.3.4"}}};
  e = before_send_event(std::move(prior), identity);
  EXPECT_EQ(e.environment, "production");
  EXPECT_EQ(e.user->id, "u-2");
  EXPECT_EQ(e.user->other, base::Json::object());
  EXPECT_FALSE(e.tags.contains("orgId"));

  // Cleared (a call without a user id): the event's own user and tags stay.
  identity.store(std::nullopt);
  Event own;
  own.user = EventUser{"kept", base::Json::object()};
  own.tags["orgId"] = "own";
  e = before_send_event(std::move(own), identity);
  EXPECT_EQ(e.user->id, "kept");
  EXPECT_EQ(e.tags.at("orgId"), "own");
}

TEST(BeforeSend, RedactsTextsTagsAndExtras) {
  TelemetryIdentity identity;
  // The organisation holds an address to show that the orgId tag the hook adds itself is redacted
  // like the tags the event brought along.
  identity.store(TelemetryUser{"u-1", std::nullopt, "team jane@example.com"});
  Event e = before_send_event(sample_event(), identity);
  EXPECT_EQ(e.message, "failed for [redacted]");
  EXPECT_EQ(e.exceptions[0].value, "token [redacted]");
  EXPECT_EQ(e.exceptions[0].type, "Bearer abc.def");  // types are names, not data
  EXPECT_EQ(e.breadcrumbs[0].message, "used [redacted]");
  EXPECT_EQ(e.tags.at("account"), "[redacted]");
  EXPECT_EQ(e.tags.at("orgId"), "team [redacted]");
  // Redaction descends into nested objects and arrays and replaces strings there, while the number
  // 1 stays a number.
  EXPECT_EQ(e.extra, (base::Json{{"request", {{"auth", "[redacted]"}, {"ids", {1, "[redacted]"}}}}}));
  EXPECT_EQ(e.fingerprint, std::vector<std::string>{"jane@example.com"});
}

TEST(TelemetryUser, WaitSeesTheFirstUserAndNeverForgetsIt) {
  TelemetryIdentity identity;
  // The clock advances itself instead of sleeping, so the 45 s wait costs no real time and the
  // fake clock still shows that the full timeout was used up.
  base::ManualClock clock(base::ManualClock::SleepMode::Advance);
  auto start = clock.steady_now();
  EXPECT_FALSE(identity.wait(45s, clock));
  EXPECT_EQ(clock.steady_now() - start, 45s);

  identity.store(std::nullopt);  // clearing announces nobody
  EXPECT_FALSE(identity.wait(1s, clock));

  identity.store(TelemetryUser{"", std::nullopt, std::nullopt});  // an empty id is an id
  ASSERT_TRUE(identity.current());
  EXPECT_EQ(identity.current()->userId, "");
  // Clearing removes the current user but not the fact that there was one. A later wait therefore
  // succeeds at once, which the unmoved clock proves.
  identity.store(std::nullopt);
  start = clock.steady_now();
  EXPECT_TRUE(identity.wait(45s, clock));
  EXPECT_EQ(clock.steady_now(), start);
  EXPECT_FALSE(identity.current());
}

// The client against a fake ingestion service on 127.0.0.1.
struct Ingestion {
  FakeHttpServer server;
  TelemetryIdentity identity;
  std::string path = "/api/42/envelope/";

  // EXPECT is used because gtest's ASSERT macros return from the enclosing function and cannot be
  // used in a constructor.
  Ingestion() { EXPECT_TRUE(server.start()); }

  std::shared_ptr<ErrorTrackingClient> client() {
    auto dsn = parse_dsn("http://" + std::string(kKey) + "@127.0.0.1:" + std::to_string(server.port()) + "/42");
    EXPECT_TRUE(dsn);
    ErrorTrackingOptions options;
    options.dsn = *dsn;
    options.release = "0.88.17";
    options.environment = "production";
    // The hook keeps a pointer to this object and reads identity when it runs. The Ingestion
    // object must therefore outlive the client, which the tests ensure by declaring it first.
    options.before_send = [this](Event e) { return before_send_event(std::move(e), identity); };
    options.shutdown_timeout = 0ms;
    return ErrorTrackingClient::start(std::move(options));
  }

  // The event of one envelope: header line, item header line, payload line.
  static base::Json event_of(const std::string& body) {
    // A line counts only when a newline ends it, so a payload without its final newline is missing
    // here and the size check fails.
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(body.substr(start, end - start));
    }
    EXPECT_EQ(lines.size(), 3u);
    // The EXPECT above does not stop the function, so this return protects the indexing below.
    if (lines.size() != 3) return {};
    auto header = base::Json::parse(lines[0]);
    auto item = base::Json::parse(lines[1]);
    auto event = base::Json::parse(lines[2]);
    EXPECT_EQ(header["event_id"], event["event_id"]);
    EXPECT_EQ(item["type"], "event");
    // The declared length covers the payload alone, without the newline that ends it.
    EXPECT_EQ(item["length"], lines[2].size());
    return event;
  }
};

TEST(ErrorTrackingClient, DeliversHookedEventsToTheIngestionService) {
  Ingestion ingest;
  ingest.server.route("POST", ingest.path, FakeResponse{200, {}, "{}"});
  ingest.identity.store(TelemetryUser{"u-7", "eh-7", "org-7"});
  auto client = ingest.client();
  ASSERT_TRUE(client);

  // Five more than the 100 breadcrumbs the client keeps: steps 0 to 4 fall out, so the first one
  // sent is step 5.
  for (int i = 0; i < 105; ++i) client->add_breadcrumb({base::from_unix_millis(i), "step " + std::to_string(i), {}, EventLevel::Info});
  Event event = sample_event();
  // Removes the sample's own breadcrumb, so that the list in the sent event comes from the client
  // alone.
  event.breadcrumbs.clear();
  event.level = EventLevel::Warning;
  std::string id = client->capture_event(std::move(event));
  EXPECT_EQ(id.size(), 32u);
  ASSERT_TRUE(client->flush(5s));

  auto requests = ingest.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_EQ(requests[0].header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=zorvi-desktop/0.88.17, sentry_key=" + std::string(kKey));
  base::Json sent = Ingestion::event_of(requests[0].body);
  EXPECT_EQ(sent["event_id"], id);
  EXPECT_EQ(sent["level"], "warning");
  EXPECT_EQ(sent["environment"], "production");
  EXPECT_EQ(sent["release"], "0.88.17");
  // On the wire the additional user fields stand beside the id in one object, not under a key of
  // their own.
  EXPECT_EQ(sent["user"], (base::Json{{"id", "u-7"}, {"email_hash", "eh-7"}}));
  EXPECT_EQ(sent["tags"], (base::Json{{"account", "[redacted]"}, {"orgId", "org-7"}}));
  EXPECT_EQ(sent["message"]["formatted"], "failed for [redacted]");
  EXPECT_EQ(sent["exception"]["values"][0]["value"], "token [redacted]");
  EXPECT_EQ(sent["extra"]["request"]["auth"], "[redacted]");
  ASSERT_EQ(sent["breadcrumbs"]["values"].size(), 100u);
  EXPECT_EQ(sent["breadcrumbs"]["values"][0]["message"], "step 5");
  // Without a stack trace of its own the event carries the capturing thread's.
  EXPECT_FALSE(sent["threads"]["values"][0]["stacktrace"]["frames"].empty());
}

TEST(ErrorTrackingClient, FlushReportsTimeoutsAndFailedDeliveries) {
  Ingestion ingest;
  auto client = ingest.client();
  ASSERT_TRUE(client);

  ingest.server.route("POST", ingest.path, FakeResponse{500, {}, "down"});
  client->capture_message("one", EventLevel::Error);
  // The rejected delivery makes this flush fail once. The result covers deliveries since the
  // previous flush, so an identical second call succeeds.
  EXPECT_FALSE(client->flush(5s));
  EXPECT_TRUE(client->flush(5s));  // nothing failed since

  FakeResponse slow{200, {}, "{}"};
  // The answer comes far later than the 50 ms the flush is given, so the flush must give up and
  // return false instead of waiting for it.
  slow.delay = 30s;
  ingest.server.route("POST", ingest.path, slow);
  client->capture_message("two", EventLevel::Error);
  EXPECT_FALSE(client->flush(50ms));
  // Without this call the client would be destroyed before the server, as it was declared after
  // the Ingestion object.
  ingest.server.stop();
}

TEST(ErrorTracking, NoUsableDsnBindsNoClient) {
  EXPECT_FALSE(init_error_tracking("").active());
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(init_error_tracking("https://no-key.example.io/1").active());
  // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
  // the rest of the message open.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("[error-tracking] ", 0), 0u);
  EXPECT_FALSE(error_tracking_bound());
  // With no client bound, a capture returns an empty id and a flush counts as successful, because
  // nothing is pending.
  EXPECT_EQ(capture_message("nowhere", EventLevel::Error), "");
  EXPECT_TRUE(flush_error_tracking(10ms));
}

TEST(ErrorTracking, BoundClientServesTheFreeFunctionsUntilItsGuardGoes) {
  Ingestion ingest;
  ingest.server.route("POST", ingest.path, FakeResponse{200, {}, "{}"});
  {
    // The inner block ends the guard's life before the checks below, which expect the binding to
    // end with it.
    ErrorTrackingGuard guard = bind_error_tracking(ingest.client());
    ASSERT_TRUE(error_tracking_bound());
    EXPECT_EQ(capture_message("bound", EventLevel::Info).size(), 32u);
    EXPECT_TRUE(flush_error_tracking(5s));
  }
  EXPECT_FALSE(error_tracking_bound());
  ASSERT_EQ(ingest.server.request_count(), 1u);
  EXPECT_EQ(Ingestion::event_of(ingest.server.requests()[0].body)["message"]["formatted"], "bound");
}

}  // namespace
}  // namespace zorvi::diag
