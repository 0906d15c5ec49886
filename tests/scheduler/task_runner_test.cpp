#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "run_fixture.h"
#include "scheduler/run_result.h"
#include "scheduler/scheduler_engine.h"
#include "support/temp_dir.h"
#include "support/fake_tls_hosts.h"
#include "support/raw_http.h"

namespace zorvi::scheduler {
namespace {

using testing_support::ndjson;
using testing_support::run_to_end;
using testsupport::FakeResponse;
using testsupport::RecordedRequest;

TEST(RunStream, LinesAreReadAsTheServerMeantThem) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
    std::optional<std::string> error;
    bool did_work;
    bool needs_approval;
  };
  const std::vector<Case> cases = {
      {"deltas join", "{\"type\":\"text-delta\",\"textDelta\":\"Hel\"}\n{\"type\":\"text-delta\",\"textDelta\":\"lo\"}\n",
       "Hello", std::nullopt, false, false},
      {"CRLF, blanks, junk, no final LF",
       "\r\n{\"type\":\"text-delta\",\"textDelta\":\"Hel\"}\r\n\r\nnot json\r\n[1]\r\n{\"type\":3}\r\n"
       "  {\"type\":\"text-delta\",\"textDelta\":\"lo\"}  ",
       "Hello", std::nullopt, false, false},
      {"error falls back to textDelta", "{\"type\":\"error\",\"error\":\"\",\"textDelta\":\"x\"}", "", "x", false, false},
      {"error without texts keeps the earlier",
       "{\"type\":\"error\",\"error\":\"first\"}\n{\"type\":\"error\",\"error\":5}", "", "first", false, false},
      {"postprocess overrides, last wins",
       "{\"type\":\"text-delta\",\"textDelta\":\"raw\"}\n{\"type\":\"postprocess-complete\",\"modifiedResponse\":\"a\"}\n"
       "{\"type\":\"postprocess-complete\",\"modifiedResponse\":\"b\"}",
       "b", std::nullopt, false, false},
      {"empty override empties",
       "{\"type\":\"text-delta\",\"textDelta\":\"raw\"}\n{\"type\":\"postprocess-complete\",\"modifiedResponse\":\"\"}",
       "", std::nullopt, false, false},
      {"work and approval", "{\"type\":\"tool\"}\n{\"type\":\"approval-required\"}", "", std::nullopt, true, true},
      {"type compared exactly", "{\"type\":\"Tool\"}\n{\"type\":\"TEXT-DELTA\",\"textDelta\":\"x\"}", "", std::nullopt,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_run_stream(c.body);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.did_work, c.did_work);
    EXPECT_EQ(result.needs_approval, c.needs_approval);
  }
}

TEST(RunStream, FailedStatusesAreClassed) {
  const std::string long_body(300, 'b');
  EXPECT_EQ(classify_http_failure(404, long_body).message, "HTTP 404: " + std::string(200, 'b'));
  EXPECT_EQ(classify_http_failure(404, long_body).kind, RunFailure::Kind::Permanent);
  EXPECT_EQ(classify_http_failure(400, "").message, "HTTP 400: ");
  EXPECT_EQ(classify_http_failure(401, "no").kind, RunFailure::Kind::Unauthorized);
  EXPECT_EQ(classify_http_failure(401, "no").message, "HTTP 401: no");
  for (std::uint16_t status : {408, 429, 500, 503, 599}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(classify_http_failure(status, "body").kind, RunFailure::Kind::Retryable);
    EXPECT_EQ(classify_http_failure(status, "body").message, "HTTP " + std::to_string(status));
  }
  EXPECT_EQ(classify_http_failure(404, "\xC3\xA9" + std::string(250, 'x')).message,
            "HTTP 404: \xC3\xA9" + std::string(199, 'x'));
}

TEST(RunStream, ClarificationIsAskedForByQuestionsAndInability) {
  struct Case {
    const char* text;
    bool did_work;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"Which calendar?", false, true},
      {"Which calendar?", true, false},
      {"See https://x.test/?q=1", false, true},
      {"I can't access your calendar.", true, true},
      {"I cannot only summarise it but also list it.", true, false},
      {"I can't, only the owner can.", true, true},
      {"I can't only the owner can.", true, false},
      {"I CAN'T ONLY do that", true, false},
      {"I can\u2019t access it", true, false},
      {"I really still couldn't find it", true, true},
      {"I wasn't quite fully able to", true, true},
      {"I have never been able to", true, true},
      {"I've been unable to", true, true},
      {"I cannot only do this. I cannot do that.", true, true},
      {"Done: three items.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(needs_clarification(c.text, c.did_work), c.expected);
  }
}

TEST(RunStream, TheSystemZoneComesFromTzThenTheLinkThenTheFile) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("zones-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink("/usr/share/zoneinfo/Asia/Tokyo", dir / "localtime");
  std::ofstream(dir / "timezone") << "America/New_York\n";
  ZoneSources sources{":Europe/Paris", dir / "localtime", dir / "timezone"};
  EXPECT_EQ(system_time_zone_name(sources), "Europe/Paris");
  sources.tz_variable = "Not/AZone";
  EXPECT_EQ(system_time_zone_name(sources), "Asia/Tokyo");
  sources.localtime = dir / "missing";
  EXPECT_EQ(system_time_zone_name(sources), "America/New_York");
  sources.timezone_file = dir / "missing";
  EXPECT_EQ(system_time_zone_name(sources), std::nullopt);
  std::filesystem::remove_all(dir);
}

class TaskRunnerTest : public testing_support::RunFixture {};

TEST_F(TaskRunnerTest, TheRequestCarriesTheTaskAsTheServerReadsIt) {
  auto t = task("t1");
  t.agent_id = "my agent/1";
  t.model = "";
  t.prompt = "Résumé \"it\"";
  ASSERT_TRUE(store->upsert_task(t));
  server.route("POST", "/chat/stream/my%20agent%2F1", ndjson("{\"type\":\"text-delta\",\"textDelta\":\"ok\"}\n"));
  const auto outcome = run_to_end(run_scheduled_task(runner, t));
  EXPECT_EQ(outcome.to_json().dump(), R"({"status":"success","summary":"ok","needsClarification":false,"needsApproval":false})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/chat/stream/my%20agent%2F1");
  EXPECT_EQ(requests[0].query, "channel=web");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            "{\"clientContext\":{\"timezone\":\"Europe/Berlin\"},\"messages\":[{\"text\":\"Résumé \\\"it\\\"\","
            "\"type\":\"text\"}],\"orgId\":\"org\",\"threadId\":\"task-t1\"}");

  RecurrenceRule rule;
  rule.freq = RecurrenceFreq::Daily;
  rule.at_time = "09:00";
  rule.tz = "Asia/Tokyo";
  t.schedule = Schedule::recurring(rule);
  t.model = "m-1";
  t.dev_mode = true;
  t.agent_id = "A-z_0.9~";
  server.route("POST", "/dev/chat/stream/A-z_0.9~", ndjson("{\"type\":\"text-delta\",\"textDelta\":\"ok\"}"));
  (void)run_to_end(run_scheduled_task(runner, t));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].path, "/dev/chat/stream/A-z_0.9~");
  EXPECT_EQ(server.requests()[1].body,
            "{\"clientContext\":{\"timezone\":\"Asia/Tokyo\"},\"messages\":[{\"text\":\"Résumé \\\"it\\\"\","
            "\"type\":\"text\"}],\"model\":\"m-1\",\"orgId\":\"org\",\"threadId\":\"task-t1\"}");
}

TEST_F(TaskRunnerTest, ASuccessIsRecordedCountedAndAnnounced) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  const std::string answer = "\xC3\xA9" + std::string(200, 'a') + "?";
  server.route("POST", "/chat/stream/agent",
               ndjson("{\"type\":\"text-delta\",\"textDelta\":\"" + answer + "\"}\n"));
  const auto outcome = run_to_end(run_scheduled_task(runner, task("t1")));
  const std::string summary = "\xC3\xA9" + std::string(159, 'a');
  EXPECT_EQ(outcome, (RunOutcome{"success", summary, std::nullopt, true, false}));
  const auto after = stored("t1");
  EXPECT_EQ(after.run_count, 1u);
  EXPECT_EQ(after.consecutive_clarifications, 1u);
  ASSERT_TRUE(after.last_run);
  EXPECT_EQ(after.last_run->at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(after.last_run->thread_id, "task-t1");
  EXPECT_EQ(after.last_run->summary, summary);
  EXPECT_EQ(after.updated_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(app->take_events(),
            (std::vector<std::string>{
                "tasks:completed {\"agentId\":\"agent\",\"needsApproval\":false,\"needsClarification\":true,"
                "\"orgId\":\"org\",\"status\":\"success\",\"summary\":\"" + summary +
                    "\",\"taskId\":\"t1\",\"title\":\"Title\",\"userId\":\"u1\"}",
                "tasks:changed null"}));
}

TEST_F(TaskRunnerTest, TransientFailuresAreRetried30AndThen60SecondsLater) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  std::mutex mutex;
  std::vector<std::int64_t> at;
  int calls = 0;
  server.route("POST", "/chat/stream/agent", [&](const RecordedRequest&) {
    std::lock_guard lock(mutex);
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
    return ++calls < 3 ? ndjson("busy", 503) : ndjson("{\"type\":\"text-delta\",\"textDelta\":\"done\"}");
  });
  const auto outcome = run_to_end(run_scheduled_task(runner, task("t1")));
  EXPECT_EQ(outcome.status, "success");
  // Under the lock: only the socket orders the server thread's writes before this read.
  std::vector<std::int64_t> seen;
  {
    std::lock_guard lock(mutex);
    seen = at;
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1] - seen[0], 30);
  EXPECT_EQ(seen[2] - seen[1], 60);

  // Three 503s: the last one is the outcome and counts for nothing.
  server.route("POST", "/chat/stream/agent", ndjson("busy", 503));
  server.clear_requests();
  const auto failed = run_to_end(run_scheduled_task(runner, task("t1")));
  EXPECT_EQ(failed, (RunOutcome{"error", std::nullopt, "HTTP 503", false, false}));
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(stored("t1").consecutive_failures, 0u);
  EXPECT_EQ(stored("t1").last_run->error, "HTTP 503");
}

TEST_F(TaskRunnerTest, TheFifthPermanentFailureDisablesTheTaskRetryablesBetweenOrNot) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  const std::string body(300, 'n');
  server.route_sequence("POST", "/chat/stream/agent",
                        {ndjson(body, 404), ndjson(body, 404), ndjson("", 429), ndjson("", 429), ndjson("", 429),
                         ndjson(body, 404), ndjson(body, 404), ndjson(body, 404)});
  for (int run = 1; run <= 6; ++run) {
    SCOPED_TRACE(run);
    const auto outcome = run_to_end(run_scheduled_task(runner, stored("t1")));
    EXPECT_EQ(outcome.status, "error");
    const auto after = stored("t1");
    EXPECT_EQ(after.enabled, run < 6);
  }
  const auto after = stored("t1");
  EXPECT_EQ(after.consecutive_failures, 5u);
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.last_run->error, "HTTP 404: " + std::string(200, 'n'));
  EXPECT_EQ(server.request_count(), 8u);  // one attempt per 404, three for the 429 run
}

TEST_F(TaskRunnerTest, ARefusedTokenIsRefreshedOnceWithinTheThreeAttempts) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  std::mutex mutex;
  std::vector<std::pair<std::string, std::int64_t>> attempts;  // bearer and clock second of each attempt
  auto record = [&](const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    attempts.emplace_back(request.header("Authorization").value_or(""),
                          std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
  };
  // The server's threads fill it; the test reads it under the same lock.
  auto take_sent = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(attempts, {});
  };
  server.route("POST", "/chat/stream/agent", [&](const RecordedRequest& request) {
    record(request);
    return request.header("Authorization") == "Bearer tok-new" ? ndjson("{\"type\":\"text-delta\",\"textDelta\":\"ok\"}")
                                                                : ndjson("expired", 401);
  });
  EXPECT_EQ(run_to_end(run_scheduled_task(runner, task("t1"))).status, "success");
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "Bearer tok");
  EXPECT_EQ(sent[1].first, "Bearer tok-new");
  EXPECT_EQ(sent[1].second, sent[0].second);  // no wait before the refreshed attempt
  EXPECT_EQ(refused_tokens, std::vector<std::string>{"tok"});
  EXPECT_EQ(token_fetches, 1);

  // A 401 and then only 503s: the refreshed attempt is the second of three, the third comes 60 s on.
  refused_tokens.clear();
  std::atomic<int> calls = 0;  // counted on the server's threads
  server.route("POST", "/chat/stream/agent", [&](const RecordedRequest& request) {
    record(request);
    return ++calls == 1 ? ndjson("expired", 401) : ndjson("busy", 503);
  });
  EXPECT_EQ(run_to_end(run_scheduled_task(runner, task("t1"))), (RunOutcome{"error", std::nullopt, "HTTP 503", false, false}));
  sent = take_sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].first, "Bearer tok-new");
  EXPECT_EQ(sent[1].second - sent[0].second, 0);
  EXPECT_EQ(sent[2].second - sent[1].second, 60);
  EXPECT_EQ(refused_tokens, std::vector<std::string>{"tok"});

  // The token service refuses the refresh: nothing more is sent under the old token.
  refreshed.reset();
  server.route("POST", "/chat/stream/agent", [&](const RecordedRequest& request) {
    record(request);
    return ndjson("expired", 401);
  });
  EXPECT_EQ(run_to_end(run_scheduled_task(runner, task("t1"))).error, "Signed out — sign in again");
  EXPECT_EQ(take_sent().size(), 1u);
}

TEST_F(TaskRunnerTest, ARefusedTokenIsRefreshedOnceThenTheRunIsSignedOut) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  server.route("POST", "/chat/stream/agent", ndjson("expired", 401));
  app->take_events();
  const auto outcome = run_to_end(run_scheduled_task(runner, task("t1")));
  EXPECT_EQ(outcome, (RunOutcome{"skipped", std::nullopt, "Signed out — sign in again", false, false}));
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(token_fetches, 1);
  EXPECT_EQ(refused_tokens, std::vector<std::string>{"tok"});
  const auto after = stored("t1");
  EXPECT_EQ(after.run_count, 0u);
  EXPECT_EQ(after.last_run->status, "skipped");
  EXPECT_EQ(after.last_run->thread_id, std::nullopt);
  EXPECT_EQ(app->take_events(), std::vector<std::string>{"tasks:changed null"});

  // No token for the task's own account: nothing is sent.
  token = SessionToken{"tok", "someone-else"};
  server.clear_requests();
  EXPECT_EQ(run_to_end(run_scheduled_task(runner, task("t1"))).error, "Signed out — sign in again");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(TaskRunnerTest, AStreamErrorWithoutTextAndADeletedTask) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  server.route("POST", "/chat/stream/agent", ndjson("{\"type\":\"error\",\"error\":\"model down\"}"));
  EXPECT_EQ(run_to_end(run_scheduled_task(runner, task("t1"))),
            (RunOutcome{"error", std::nullopt, "model down", false, false}));
  EXPECT_EQ(stored("t1").consecutive_failures, 0u);
  app->take_events();

  // Deleted during the run: the outcome still comes back; nothing is stored or announced.
  EXPECT_EQ(run_to_end(run_scheduled_task(runner, task("gone"))).error, "model down");
  EXPECT_FALSE(store->find_task("gone"));
  EXPECT_TRUE(app->take_events().empty());
}

TEST_F(TaskRunnerTest, AnOverlongAnswerFailsTheRun) {
  ASSERT_TRUE(store->upsert_task(task("t1")));
  std::string huge = "{\"type\":\"text-delta\",\"textDelta\":\"" + std::string(kMaxAnswerBytes, 'x') + "\"}";
  server.route("POST", "/chat/stream/agent", ndjson(std::move(huge)));
  EXPECT_EQ(run_to_end(run_scheduled_task(runner, task("t1"))).error, std::string(kAnswerTooLong));
}

TEST_F(TaskRunnerTest, AnErrorBodyThatBreaksOffIsToldAsEmpty) {
  // A peer that answers 404 with the start of a body much longer than it sends, then hangs up,
  // once the whole request is in, so the client is reading when the connection goes.
  testsupport::RawHttpPeer peer({"HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\nnot the whole"});
  ASSERT_TRUE(store->upsert_task(task("t1")));
  TaskRunnerOptions options = runner->options();
  options.api_base = {peer.url(), peer.url()};
  auto cut_runner = std::make_shared<TaskRunner>(app, store, runner->http(), std::move(options));
  EXPECT_EQ(run_to_end(run_scheduled_task(cut_runner, task("t1"))),
            (RunOutcome{"error", std::nullopt, "HTTP 404: ", false, false}));
  EXPECT_EQ(stored("t1").last_run->error, "HTTP 404: ");
  EXPECT_NE(peer.wait().request.find("Say hi"), std::string::npos);
}

TEST_F(TaskRunnerTest, NoMoreThanThreeRunsAtOnceServedInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  std::size_t released = 0;  // the requests that may answer, in the order they arrived
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  // Whatever happens to the test, no request is left waiting.
  struct ReleaseAll {
    std::mutex& mutex;
    std::condition_variable& changed;
    std::size_t& released;
    ~ReleaseAll() {
      std::lock_guard lock(mutex);
      released = 1000;
      changed.notify_all();
    }
  } release_all{mutex, changed, released};
  server.route("POST", "/chat/stream/agent", [&](const RecordedRequest& request) {
    const int now = ++in_flight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock lock(mutex);
      order.push_back(base::Json::parse(request.body)["threadId"].get<std::string>());
      const std::size_t arrived = order.size();
      changed.notify_all();
      changed.wait(lock, [&] { return released >= arrived; });
    }
    --in_flight;
    return ndjson("{\"type\":\"text-delta\",\"textDelta\":\"ok\"}");
  });
  auto arrived = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() >= count; });
  };
  std::vector<std::future<RunOutcome>> runs;
  auto strand = boost::asio::make_strand(base::Runtime::global().io_context());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->upsert_task(task("t" + std::to_string(i))));
    runs.push_back(boost::asio::co_spawn(strand, run_scheduled_task(runner, task("t" + std::to_string(i))),
                                         boost::asio::use_future));
    // Each has its request in or waits for its permit before the next starts, however slow the
    // machine.
    const auto placed = static_cast<std::size_t>(i + 1);
    if (placed <= TaskRunner::kMaxConcurrentRuns) {
      ASSERT_TRUE(arrived(placed)) << i;
    } else {
      ASSERT_TRUE(runner->permits().wait_for_waiters(placed - TaskRunner::kMaxConcurrentRuns)) << i;
    }
  }
  // The runs end one at a time, each once the request its freed permit let through has arrived,
  // so the waiting runs' requests cannot overtake each other on the way here.
  ASSERT_TRUE(arrived(3));
  for (std::size_t next = 1; next <= 5; ++next) {
    {
      std::lock_guard lock(mutex);
      released = next;
    }
    changed.notify_all();
    if (next + 3 <= 5) {
      ASSERT_TRUE(arrived(next + 3)) << next;
    }
  }
  for (auto& run : runs) EXPECT_EQ(run.get().status, "success");
  EXPECT_EQ(most.load(), 3);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[3], "task-t3");
  EXPECT_EQ(order[4], "task-t4");
}

}  // namespace
}  // namespace zorvi::scheduler

namespace zorvi::scheduler {
namespace {

// The production API host reached through the client's test hooks, over TLS trusted only through
// the test CA. The hooks are read once per process, so the run happens in a child.
[[noreturn]] void run_against_production_host(const testsupport::FakeTlsHosts& fakes,
                                              testsupport::FakeHttpServer& server) {
  fakes.install();
  auto app = std::make_shared<testing_support::RecordingApp>();
  auto store =
      std::make_shared<TaskStore>(fakes.ca_file().parent_path() / "scheduled-tasks.json", std::vector<ScheduledTask>{});
  TaskRunnerOptions options;
  options.api_base = context::service_hosts().api_base_url;
  options.token = []() -> base::Awaitable<std::expected<SessionToken, std::string>> {
    co_return SessionToken{"tok", "u1"};
  };
  base::HttpClientOptions http;
  http.timeout = std::chrono::seconds(10);
  auto runner = std::make_shared<TaskRunner>(app, store, base::HttpClient(http), std::move(options));
  ScheduledTask t;
  t.id = "t1";
  t.agent_id = "agent";
  t.user_id = "u1";
  t.schedule = Schedule::once("2026-01-01T00:00:00Z");
  const auto outcome = run_to_end(run_scheduled_task(runner, t));
  const auto requests = server.requests();
  const bool ok = outcome.summary == std::optional<std::string>("secure") && requests.size() == 1 &&
                  requests[0].host == context::service_hosts().api_host.production;
  if (!ok) std::fprintf(stderr, "outcome %s\n", outcome.to_json().dump().c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

#if defined(ZORVI_TEST_HOOKS)
TEST(TaskRunnerTls, TheRunGoesToTheApiHostOverTls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::FakeTlsHosts fakes;
  const std::string host = context::service_hosts().api_host.production;
  testsupport::FakeHttpServer& server = fakes.serve({host});
  fakes.lead_all(server.port());
  server.route_on(host, "POST", "/chat/stream/agent", ndjson("{\"type\":\"text-delta\",\"textDelta\":\"secure\"}"));
  EXPECT_EXIT(run_against_production_host(fakes, server), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace zorvi::scheduler
